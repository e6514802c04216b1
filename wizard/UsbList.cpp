/*
 * Lists the USB printers the bound library reports and keeps the status of ticked rows current. A
 * search enumerates without device queries, decodes each status, then queries only printers whose
 * state allows it; makeRow turns the results into list items. A poll enumerates again with
 * queries, and showPolled matches the table to the rows by serial number. Both work functions
 * capture a copied Enumeration instead of the page, and only the display callbacks touch widgets.
 */
#include "UsbList.h"

#include "DownloadProgress.h"
#include "NetDiscovery.h"
#include "UsbTransferThread.h"
#include "ui_UsbList.h"

#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <cstring>
#include <resources/Texts.h>
#include <transfer/FirmwarePackage.h>
#include <transfer/Readiness.h>

namespace wizard {

namespace {

// One less than the 32-byte serial buffers, whose last byte is the terminator.
constexpr int kPollSerialChars = 31;
// Printers in these states answer no device query.
constexpr unsigned char kStateNoQuery1 = 130;
constexpr unsigned char kStateNoQuery2 = 8;

constexpr ListLook kLook {
    .objectName = "usbPage",
    .skippedPort = kPortNetwork,
    .headingIds = { 103, 104, 107, 105 },
    .columnWidths = { 120, 120, 120, 80 },
    .firstPollMs = 2000, // then every 3000 ms
};

// startSearch also passes kStateUnread here, so that constant's value decides whether a printer
// with an undecoded status is queried.
bool answersQueries(unsigned char state)
{
    return state != kStateNoQuery1 && state != kStateNoQuery2;
}

using UsbRow = RecordRow<UsbPrinterRecord>;

// Cutting to N - 1 bytes leaves room for the terminator: a 2048-byte deviceId takes at most 2047
// bytes of text.
template<size_t N> void copyText(char (&out)[N], const char* text)
{
    const QByteArray cut = CutUtf8(text, static_cast<int>(N) - 1);
    std::memcpy(out, cut.constData(), static_cast<size_t>(cut.size()));
    out[cut.size()] = '\0';
}

// The library's callback carries no context; it runs on the thread that
// called the enumeration, which points it at its own table.
thread_local std::vector<UsbPrinterRecord>* t_table = nullptr;

int OnUsbPrinterFound(const char* deviceId, unsigned short deviceNumber)
{
    // With kMaxUsbPrinters entries stored, the 33rd printer is dropped and 0 is returned.
    if (!t_table || static_cast<int>(t_table->size()) >= kMaxUsbPrinters)
        return 0;
    UsbPrinterRecord& entry = t_table->emplace_back();
    copyText(entry.deviceId, deviceId ? deviceId : "");
    entry.deviceNumber = deviceNumber;
    return 1;
}

// False when the function is not bound or reports zero; use `status` only after true.
bool decode(const BoundFunctions& f, const char* deviceId, PRINTER_STATUS& status)
{
    return f.DecodeStatusFromDeviceID && f.DecodeStatusFromDeviceID(deviceId, &status) != 0;
}

} // namespace

std::vector<UsbPrinterRecord> EnumerateUsbPrinters(const UsbPortContext& port, unsigned short vid,
                                                   unsigned short pid, const QByteArray& modelNames,
                                                   bool queryInfo)
{
    std::vector<UsbPrinterRecord> table;
    // An unbound library gives the same empty table as no printer attached.
    if (!port.bound.DUEnumPrinterEx)
        return table;
    // Room for the full limit up front, so appending in the callback never moves the records.
    table.reserve(kMaxUsbPrinters);
    t_table = &table;
    port.bound.DUEnumPrinterEx(vid, pid, modelNames.constData(), OnUsbPrinterFound);
    // The table is a local, so the pointer must not outlive the call that fills it.
    t_table = nullptr;
    // The queries run once the enumeration has returned, so the library is
    // never entered again from inside its own callback.
    if (queryInfo) {
        for (UsbPrinterRecord& entry : table)
            QueryDeviceInfo(port, entry.deviceNumber, entry.serial, sizeof entry.serial, entry.firmware,
                            sizeof entry.firmware, entry.variantCode, sizeof entry.variantCode);
    }
    return table;
}

// A row as the search prepares it.
struct CUSBList::Row
{
    // In a search, record.serial and record.firmware stay empty; the texts travel in the strings
    // below.
    UsbPrinterRecord record;
    bool decoded = false;
    PRINTER_STATUS status {};
    QString serial; // column 0
    QString name; // column 1
    QString firmware; // column 2
};

// What an enumeration is asked with.
struct CUSBList::Enumeration
{
    UsbPortContext port;
    unsigned short vid = 0;
    unsigned short pid = 0;
    QByteArray models;
};

CUSBList::CUSBList(WizardHost& host, QWidget* parent)
    : CPrinterListPage(host, kLook, parent)
{
}

void CUSBList::OnInitDialog()
{
    m_ui = makeForm<Ui::UsbList>();
}

CUSBList::Enumeration CUSBList::enumeration()
{
    const AppSettings& s = host().settings();
    return { host().usbPortContext(), s.m_wVID, s.m_wPID, s.mdlMultiString() };
}

void CUSBList::startSearch()
{
    // The init-capture reads host and settings now, while startSearch runs, not when the function
    // is later called.
    auto find = [e = enumeration()] {
        const BoundFunctions& f = e.port.bound;
        std::vector<Row> rows;
        // No queries during the enumeration: the decoded state must first show whether the printer
        // answers them.
        for (const UsbPrinterRecord& entry : EnumerateUsbPrinters(e.port, e.vid, e.pid, e.models, false)) {
            Row& r = rows.emplace_back();
            std::memcpy(r.record.deviceId, entry.deviceId, sizeof r.record.deviceId);
            r.record.deviceNumber = entry.deviceNumber;
            r.decoded = decode(f, entry.deviceId, r.status);
            r.record.printer_state = r.decoded ? r.status.printer_state : kStateUnread;
            r.record.error_class = r.decoded ? r.status.error_class : 0;
            r.record.error_code = r.decoded ? r.status.error_code : 0;
            // The row is already in the vector, so a printer in state 130 or 8 is still listed,
            // with blank serial, name and firmware.
            if (!answersQueries(r.record.printer_state))
                continue;
            char serial[32] = {}, firmware[32] = {}, variant[32] = {};
            if (QueryDeviceInfo(e.port, entry.deviceNumber, serial, sizeof serial, firmware, sizeof firmware,
                                variant, sizeof variant)) {
                // The variant code goes into the record because it has no column; addTarget passes
                // it to the transfer.
                copyText(r.record.variantCode, variant);
                r.serial = QString::fromUtf8(serial);
                r.firmware = QString::fromUtf8(firmware);
            }
            char name[32] = {};
            if (QueryPrinterName(e.port, entry.deviceNumber, name, sizeof name))
                r.name = QString::fromUtf8(name);
        }
        return rows;
    };
    search(std::move(find),
           [this](const Row& row, const ConfigSource& config) { return makeRow(row, config); });
}

PrinterRow* CUSBList::makeRow(const Row& row, const ConfigSource& config)
{
    auto* item = new UsbRow;
    item->record = row.record;
    item->setPrinterText(0, row.serial);
    item->setPrinterText(1, row.name);
    item->setPrinterText(2, row.firmware);
    item->setText(3, statusWord(config, row.decoded ? &row.status : nullptr, *item));
    return item;
}

void CUSBList::onRowsShown()
{
    // Only one printer may be attached: with more the list cannot be used.
    if (list()->topLevelItemCount() > 1) {
        showError(909, 900);
        list()->setEnabled(false);
    } else {
        // Lifts an earlier disabling once a new search shows no more than one printer.
        list()->setEnabled(true);
    }
}

void CUSBList::addTarget(const PrinterRow& row, TransferTargets& targets) const
{
    // The cast relies on makeRow having built every row as a UsbRow. Serial and name come from the
    // columns, as the record's serial is empty after a search.
    const UsbPrinterRecord& r = static_cast<const UsbRow&>(row).record;
    targets.usb->push_back(
        { row.text(0), row.text(1), r.deviceNumber, QByteArray(r.variantCode), r.transferResult });
}

void CUSBList::PollStatus()
{
    // Queries are on because showPolled needs the serial numbers to find its rows.
    poll([e = enumeration()] { return EnumerateUsbPrinters(e.port, e.vid, e.pid, e.models, true); },
         [this](const std::vector<UsbPrinterRecord>& table, const ConfigSource& config) {
             showPolled(table, config);
         });
}

void CUSBList::showPolled(const std::vector<UsbPrinterRecord>& table, const ConfigSource& config)
{
    const BoundFunctions& f = host().bound();
    // Counts all rows, not just the ticked ones, for the single-printer fallback below.
    const int rowCount = list()->topLevelItemCount();
    for (PrinterRow* item : tickedRows()) {
        // FindUsbStatus: by serial number; a single printer that reported none
        // is still the one listed.
        const QByteArray serial = item->printerText(0).left(kPollSerialChars).toUtf8();
        const UsbPrinterRecord* match = nullptr;
        for (const UsbPrinterRecord& entry : table) {
            // Compares contents, so a row with a blank serial matches the first entry that also
            // has none.
            if (serial == entry.serial) {
                match = &entry;
                break;
            }
        }
        // Reached when the row has a serial but this poll read none, for instance after a failed
        // query.
        if (!match && rowCount == 1 && table.size() == 1 && table.front().serial[0] == '\0')
            match = &table.front();
        PRINTER_STATUS status {};
        if (match && decode(f, match->deviceId, status)) {
            item->setText(3, statusWord(config, &status, *item));
            // Firmware is blanked in the states that answer no query, as in the search.
            item->setPrinterText(
                2, answersQueries(status.printer_state) ? QString::fromUtf8(match->firmware) : QString());
        } else {
            // Printer gone or status undecodable: serial and name stay, so a later poll can match
            // the row again.
            item->setPrinterText(2, QString());
            item->setText(3, statusWord(config, nullptr, *item));
        }
    }
}

} // namespace wizard
