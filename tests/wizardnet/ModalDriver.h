// Answers the modal windows a test runs into, from a timer of the event loop
// that shows them: message boxes are recorded and closed with OK, the
// add-printer dialog gets the next scripted answer, and the progress dialog
// is watched (and cancelled when the test says so).
#pragma once

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <vector>

struct SeenBox
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

class ModalDriver : public QObject
{
public:
    ModalDriver()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &ModalDriver::tick);
        m_timer.start();
    }

    std::vector<SeenBox> boxes;
    // Run on the next add-printer dialogs, one each, in order.
    std::deque<std::function<void(QDialog&)>> addAnswers;
    // Progress dialog: every position and printer line seen, and when to cancel.
    std::vector<int> positions;
    std::vector<QString> printerLines;
    std::function<bool(const QString& printerLine, int position)> cancelWhen;
    std::atomic<bool> cancelClicked { false }; // set once the click has been handled

private:
    void tick()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                boxes.push_back({ box->icon(), box->windowTitle(), box->text() });
                box->button(QMessageBox::Ok)->click();
                return;
            }
            if (w->objectName() == QLatin1String("AddNetworkPrinter") && !addAnswers.empty()) {
                auto answer = std::move(addAnswers.front());
                addAnswers.pop_front();
                answer(*static_cast<QDialog*>(w));
                return;
            }
            if (w->objectName() == QLatin1String("DownloadProgress"))
                watchProgress(*w);
        }
    }

    void watchProgress(QWidget& dialog)
    {
        const int position = dialog.findChild<QProgressBar*>(QStringLiteral("progressBar"))->value();
        if (positions.empty() || positions.back() != position)
            positions.push_back(position);
        const QString line = dialog.findChild<QLabel*>(QStringLiteral("printerLabel"))->text();
        if (!line.isEmpty() && (printerLines.empty() || printerLines.back() != line))
            printerLines.push_back(line);
        auto* cancel = dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"));
        if (cancelWhen && !cancelClicked && cancelWhen(line, position) && cancel->isEnabled()) {
            cancel->click();
            cancelClicked = true;
        }
    }

    QTimer m_timer;
};
