// Page 2 of the wizard: the printers of the family that discovery finds on the
// local networks, with check boxes, the community name, Refresh and Add. Next
// sends the firmware to the ticked printers; afterwards the page polls them.
#pragma once

#include "NetDiscovery.h"

#include <QBasicTimer>
#include <memory>
#include <thread>
#include <wizard/WizardHost.h>

namespace Ui {
class NetworkList;
}
class QTreeWidgetItem;

namespace wizard {

class BusyInput;

// Attached to each row of the list.
struct NetPrinterRecord
{
    char variantCode[32] = {};
    unsigned char isIPv6 = 0;
    unsigned char printer_state = 0;
    unsigned char error_class = 0;
    unsigned char error_code = 0;
    int32_t transferResult = 1; // not sent
};

class CNetworkList : public CPropertyPage
{
    Q_OBJECT
    Q_PROPERTY(bool busy READ isBusy NOTIFY busyChanged)
public:
    explicit CNetworkList(WizardHost& host, QWidget* parent = nullptr);
    ~CNetworkList() override;

    bool OnSetActive() override;
    void ApplyTexts(int language) override;
    bool StartUpdate() override;

    // Rebuilds the list by discovery; returns at once, the rows follow.
    void RefreshList();
    // Asks for an address and adds the printer that answers there.
    void AddPrinter();

    // True while discovery or status reads for the list run; input to the
    // page's window is refused meanwhile.
    bool isBusy() const { return m_busy; }
    bool isFinished() const { return m_finished != 0; }
    const NetPrinterRecord* record(int row) const;

signals:
    void busyChanged(bool busy);
    // A status poll of the finished page has filled its columns.
    void polled();

protected:
    void OnInitDialog() override;
    void showEvent(QShowEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    struct Row;
    struct Found;
    void setBusy(bool busy);
    QByteArray communityText() const;
    DiscoveryRequest discoveryRequest(const QByteArray& community);
    void fillRows(const std::vector<Row>& rows);
    void FitColumns();
    void appendRow(const Row& row);
    QString statusWord(const StatusRead& read, const NetPrinterRecord& record);
    void onListChanged();
    void UpdateWizardButtons();
    void ValidateCommunity();
    void PollStatus();
    void showFinishedState();
    bool CheckReadiness();
    void showError(int textId, int titleId);

    std::unique_ptr<Ui::NetworkList> m_ui;
    int m_finished = 0;
    bool m_busy = false;
    bool m_polling = false;
    bool m_clearingSelection = false;
    bool m_nextEnabled = true; // as this page last left the sheet's Next button
    QBasicTimer m_pollTimer;
    std::unique_ptr<BusyInput> m_busyInput;
    // Workers: joined before the page goes (their results come back queued).
    std::jthread m_worker;
    std::jthread m_poller;
};

} // namespace wizard
