// Stand-ins for the network and USB list pages, for tests of the sheet's flow:
// they accept or decline their activation by the sheet's portChoice as the real
// pages do, request the buttons a list page requests, and turn to a finished
// state when Next starts their (empty) update.
#pragma once

#include "wizard/WizardHost.h"

class QLabel;

namespace wizard {

class CStandInListPage : public CPropertyPage
{
    Q_OBJECT
public:
    // `port`: the portChoice under which the page accepts its activation.
    CStandInListPage(WizardHost& host, int port, QWidget* parent = nullptr);

    bool OnSetActive() override;
    void ApplyTexts(int language) override;
    bool StartUpdate() override;

    int startUpdateCalls() const { return m_startUpdateCalls; }
    bool finished() const { return m_finished; }

protected:
    void OnInitDialog() override;

private:
    int m_port;
    int m_startUpdateCalls = 0;
    bool m_finished = false;
    QLabel* m_first = nullptr;
    QLabel* m_second = nullptr;
};

} // namespace wizard
