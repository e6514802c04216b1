// Page 3 of the wizard: the printers of the family attached by USB, found
// through libprndev, with check boxes and Refresh. Exactly one may be attached.
// Next sends the firmware to the ticked printer; afterwards the page polls it.
#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <memory>
#include <thread>
#include <vector>
#include <wizard/WizardHost.h>

namespace Ui {
class UsbList;
}

namespace wizard {

class BusyInput;

// One enumerated printer (the enumeration table) and the record of a row.
struct UsbPrinterRecord
{
    char deviceId[2048] = {};
    char serial[32] = {};
    char firmware[32] = {};
    char variantCode[32] = {};
    unsigned short deviceNumber = 0;
    unsigned char printer_state = 0;
    unsigned char error_class = 0;
    unsigned char error_code = 0;
    int32_t transferResult = 1; // not sent
};

// The enumeration table holds at most this many printers.
inline constexpr int kMaxUsbPrinters = 32;

// DUEnumPrinterEx on the calling thread with the configured vendor, product
// and model names. With `queryInfo` each printer's serial number, firmware
// version and variant code are read as well (empty when the query fails).
// At most kMaxUsbPrinters, in the order the library reported them.
std::vector<UsbPrinterRecord> EnumerateUsbPrinters(const UsbPortContext& port, unsigned short vid,
                                                   unsigned short pid, const QByteArray& modelNames,
                                                   bool queryInfo);

class CUSBList : public CPropertyPage
{
    Q_OBJECT
    Q_PROPERTY(bool busy READ isBusy NOTIFY busyChanged)
public:
    explicit CUSBList(WizardHost& host, QWidget* parent = nullptr);
    ~CUSBList() override;

    bool OnSetActive() override;
    void ApplyTexts(int language) override;
    bool StartUpdate() override;

    // Enumerates the printers anew; returns at once, the rows follow.
    void RefreshList();

    // True while the enumeration and the device queries run; input to the
    // page's window is refused meanwhile.
    bool isBusy() const { return m_busy; }
    bool isFinished() const { return m_finished != 0; }
    const UsbPrinterRecord* record(int row) const;

signals:
    void busyChanged(bool busy);
    // A refresh has filled the list.
    void refreshed();
    // A status poll of the finished page has filled its columns.
    void polled();

protected:
    void OnInitDialog() override;
    void timerEvent(QTimerEvent* event) override;

private:
    struct Row;
    void setBusy(bool busy);
    void fillRows(const std::vector<Row>& rows);
    Q_INVOKABLE void fitColumns();
    QString statusWord(const PRINTER_STATUS* status, const UsbPrinterRecord& record);
    void onListChanged();
    void UpdateWizardButtons();
    void PollStatus(int timerId);
    void showPolled(const std::vector<UsbPrinterRecord>& table);
    void showFinishedState();
    bool CheckReadiness();
    void showError(int textId, int titleId);

    std::unique_ptr<Ui::UsbList> m_ui;
    int m_finished = 0;
    bool m_busy = false;
    bool m_polling = false;
    bool m_clearingSelection = false;
    bool m_nextEnabled = true; // as this page last left the sheet's Next button
    QBasicTimer m_firstPoll; // timer 1: 2000 ms after the sending, once
    QBasicTimer m_pollTimer; // timer 16: every 3000 ms after that
    std::unique_ptr<BusyInput> m_busyInput;
    // Workers: joined before the page goes (their results come back queued).
    std::jthread m_worker;
    std::jthread m_poller;
};

} // namespace wizard
