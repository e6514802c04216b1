// Page 3 of the wizard: the printers of the family attached by USB, found
// through libprndev, with check boxes and Refresh. Exactly one may be attached.
// Next sends the firmware to the ticked printer; afterwards the page polls it.
#pragma once

#include "PrinterListPage.h"

#include <QByteArray>
#include <vector>

namespace Ui {
class UsbList;
}

namespace wizard {

// One enumerated printer (the enumeration table) and the record of a row.
struct UsbPrinterRecord : PrinterState
{
    char deviceId[2048] = {};
    char serial[32] = {};
    char firmware[32] = {};
    char variantCode[32] = {};
    unsigned short deviceNumber = 0;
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

class CUSBList : public CPrinterListPage
{
    Q_OBJECT
public:
    explicit CUSBList(WizardHost& host, QWidget* parent = nullptr);

    // The record of a row; null past the last row.
    const UsbPrinterRecord* record(int row) const
    {
        return static_cast<const UsbPrinterRecord*>(stateAt(row));
    }

protected:
    void OnInitDialog() override;
    void startSearch() override;
    void addTarget(const PrinterRow& row, TransferTargets& targets) const override;
    void PollStatus() override;
    void onRowsShown() override;

private:
    struct Row;
    struct Enumeration;
    Enumeration enumeration();
    PrinterRow* makeRow(const Row& row, const ConfigSource& config);
    void showPolled(const std::vector<UsbPrinterRecord>& table, const ConfigSource& config);

    Ui::UsbList* m_ui = nullptr; // owned by the page
};

} // namespace wizard
