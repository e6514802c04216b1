// What the list pages share while their blocking work runs on a worker thread:
// the wait cursor and no input to the window meanwhile.
#pragma once

#include <QObject>

class QWidget;

namespace wizard {

// Refuses input to one window and shows the wait cursor while it lives;
// repaints and timers go on.
class BusyInput : public QObject
{
public:
    explicit BusyInput(QWidget* window);
    ~BusyInput() override;
    BusyInput(const BusyInput&) = delete;
    BusyInput& operator=(const BusyInput&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
};

} // namespace wizard
