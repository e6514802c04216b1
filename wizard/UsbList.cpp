#include "UsbList.h"

#include "BusyInput.h"
#include "DownloadProgress.h"
#include "NetDiscovery.h"
#include "UsbTransferThread.h"
#include "ui_UsbList.h"

#include <QMessageBox>
#include <QTimerEvent>
#include <algorithm>
#include <config/AppSettings.h>
#include <config/BoundLibraries.h>
#include <cstring>
#include <resources/Texts.h>
#include <transfer/FirmwarePackage.h>
#include <transfer/Readiness.h>

namespace wizard {

namespace {

constexpr int kFirstPollMs = 2000;
constexpr int kPollMs = 3000;
constexpr int kPollSerialChars = 31;
constexpr int kStatusTextChars = 256;
constexpr unsigned char kStateUnread = 206;
// Printers in these states answer no device query.
constexpr unsigned char kStateNoQuery1 = 130;
constexpr unsigned char kStateNoQuery2 = 8;
constexpr int kColumnWidths[4] = { 120, 120, 120, 80 };
// Room beyond what a cell reports it needs, so no style cuts its last letter.
constexpr int kCellSlack = 4;

bool answersQueries(unsigned char state)
{
    return state != kStateNoQuery1 && state != kStateNoQuery2;
}

// A row of the list and the record it carries; the record goes with the row.
class UsbItem : public QTreeWidgetItem
{
public:
    UsbItem()
        : QTreeWidgetItem(UserType)
    {
        setFlags(flags() | Qt::ItemIsUserCheckable);
        setCheckState(0, Qt::Unchecked);
    }
    UsbPrinterRecord record;
};

UsbItem* itemAt(QTreeWidget* list, int row)
{
    return static_cast<UsbItem*>(list->topLevelItem(row));
}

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
    if (!t_table || static_cast<int>(t_table->size()) >= kMaxUsbPrinters)
        return 0;
    UsbPrinterRecord& entry = t_table->emplace_back();
    copyText(entry.deviceId, deviceId ? deviceId : "");
    entry.deviceNumber = deviceNumber;
    return 1;
}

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
    if (!port.bound.DUEnumPrinterEx)
        return table;
    table.reserve(kMaxUsbPrinters);
    t_table = &table;
    port.bound.DUEnumPrinterEx(vid, pid, modelNames.constData(), OnUsbPrinterFound);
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

// A row as the worker prepares it.
struct CUSBList::Row
{
    UsbPrinterRecord record;
    bool decoded = false;
    PRINTER_STATUS status {};
    QString serial; // column 0
    QString name; // column 1
    QString firmware; // column 2
};

CUSBList::CUSBList(WizardHost& host, QWidget* parent)
    : CPropertyPage(host, parent)
{
    setObjectName(QStringLiteral("usbPage"));
}

void CUSBList::OnInitDialog()
{
    m_ui = std::make_unique<Ui::UsbList>();
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("usbPage"));
    m_ui->moduleNameField->setText(host().settings().m_szModuleName);
    QTreeWidget* list = m_ui->printerList;
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setHeaderLabels({ QString(), QString(), QString(), QString() });
    for (int c = 0; c < 4; ++c)
        list->setColumnWidth(c, kColumnWidths[c]);
    m_finished = 0;

    connect(m_ui->refreshButton, &QPushButton::clicked, this, &CUSBList::RefreshList);
    connect(list, &QTreeWidget::itemChanged, this, &CUSBList::onListChanged);
    connect(list, &QTreeWidget::itemSelectionChanged, this, &CUSBList::onListChanged);
}

CUSBList::~CUSBList()
{
    // The workers finish their (bounded) calls; what they post back is dropped
    // with this object.
    if (m_worker.joinable())
        m_worker.join();
    if (m_poller.joinable())
        m_poller.join();
    m_busyInput.reset();
}

const UsbPrinterRecord* CUSBList::record(int row) const
{
    if (!m_ui)
        return nullptr;
    UsbItem* item = itemAt(m_ui->printerList, row);
    return item ? &item->record : nullptr;
}

bool CUSBList::OnSetActive()
{
    if (host().portChoice() == kPortNetwork)
        return false;
    m_nextEnabled = true; // the page before offered Next to get here
    if (m_finished) {
        showFinishedState();
    } else {
        UpdateWizardButtons();
        RefreshList();
    }
    ApplyTexts(host().settings().m_iLanguage);
    return true;
}

void CUSBList::ApplyTexts(int language)
{
    if (!m_ui)
        return;
    if (!m_finished) {
        m_ui->hintLabel->setText(LoadTextFor(language, 200) + QLatin1Char(' ') + LoadTextFor(language, 912));
        m_ui->nextStepLabel->setText(LoadTextFor(language, 201));
    } else {
        m_ui->hintLabel->setText(LoadTextFor(language, 202));
        m_ui->nextStepLabel->setText(LoadTextFor(language, 203));
    }
    m_ui->moduleNameLabel->setText(LoadTextFor(language, 204));
    m_ui->refreshButton->setText(LoadTextFor(language, 114));
    m_ui->printerList->setHeaderLabels({ LoadTextFor(language, 103), LoadTextFor(language, 104),
                                         LoadTextFor(language, 107), LoadTextFor(language, 105) });
    fitColumns();
}

void CUSBList::fitColumns()
{
    // The widths are where a column starts; a heading or cell that needs more
    // widens it, so every text shows whole in every language.
    QTreeWidget* list = m_ui->printerList;
    for (int c = 0; c < list->columnCount(); ++c) {
        const int width = list->columnWidth(c);
        list->resizeColumnToContents(c); // the heading's and the cells' needs
        // The last column stretches to the list's edge; slack there would only
        // add a scroll bar.
        const int slack = c + 1 < list->columnCount() ? kCellSlack : 0;
        list->setColumnWidth(c, std::max(width, list->columnWidth(c) + slack));
    }
}

void CUSBList::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy)
        m_busyInput = std::make_unique<BusyInput>(window());
    else
        m_busyInput.reset();
    emit busyChanged(busy);
}

QString CUSBList::statusWord(const PRINTER_STATUS* status, const UsbPrinterRecord& record)
{
    const AppSettings& s = host().settings();
    if (!status)
        return LoadText(s, 122);
    QString word;
    GetPrinterStatusText(s, *status, m_finished && record.transferResult == 0, word, kStatusTextChars);
    return word;
}

void CUSBList::RefreshList()
{
    if (m_busy)
        return;
    setBusy(true);
    m_ui->printerList->clear(); // the records go with their rows

    const AppSettings& s = host().settings();
    const UsbPortContext port = host().usbPortContext();
    const unsigned short vid = s.m_wVID;
    const unsigned short pid = s.m_wPID;
    const QByteArray models = s.mdlMultiString();
    m_worker = std::jthread([this, port, vid, pid, models] {
        const BoundFunctions& f = port.bound;
        std::vector<Row> rows;
        for (const UsbPrinterRecord& entry : EnumerateUsbPrinters(port, vid, pid, models, false)) {
            Row& r = rows.emplace_back();
            std::memcpy(r.record.deviceId, entry.deviceId, sizeof r.record.deviceId);
            r.record.deviceNumber = entry.deviceNumber;
            r.decoded = decode(f, entry.deviceId, r.status);
            r.record.printer_state = r.decoded ? r.status.printer_state : kStateUnread;
            r.record.error_class = r.decoded ? r.status.error_class : 0;
            r.record.error_code = r.decoded ? r.status.error_code : 0;
            if (!answersQueries(r.record.printer_state))
                continue;
            char serial[32] = {}, firmware[32] = {}, variant[32] = {};
            if (QueryDeviceInfo(port, entry.deviceNumber, serial, sizeof serial, firmware, sizeof firmware,
                                variant, sizeof variant)) {
                copyText(r.record.variantCode, variant);
                r.serial = QString::fromUtf8(serial);
                r.firmware = QString::fromUtf8(firmware);
            }
            char name[32] = {};
            if (QueryPrinterName(port, entry.deviceNumber, name, sizeof name))
                r.name = QString::fromUtf8(name);
        }
        QMetaObject::invokeMethod(
            this, [this, rows = std::move(rows)] { fillRows(rows); }, Qt::QueuedConnection);
    });
}

void CUSBList::fillRows(const std::vector<Row>& rows)
{
    QTreeWidget* list = m_ui->printerList;
    {
        const QSignalBlocker quiet(list);
        for (const Row& row : rows) {
            auto* item = new UsbItem;
            item->record = row.record;
            item->setText(0, row.serial);
            item->setText(1, row.name);
            item->setText(2, row.firmware);
            item->setText(3, statusWord(row.decoded ? &row.status : nullptr, item->record));
            list->addTopLevelItem(item);
        }
    }
    fitColumns();
    setBusy(false);
    // Only one printer may be attached: with more the list cannot be used.
    if (rows.size() > 1) {
        showError(909, 900);
        list->setEnabled(false);
    } else {
        list->setEnabled(true);
    }
    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0)); // focused; the change handler clears the selection
    UpdateWizardButtons();
    emit refreshed();
}

void CUSBList::onListChanged()
{
    if (m_finished || m_clearingSelection)
        return;
    m_clearingSelection = true;
    m_ui->printerList->clearSelection();
    m_clearingSelection = false;
    UpdateWizardButtons();
}

void CUSBList::UpdateWizardButtons()
{
    QTreeWidget* list = m_ui->printerList;
    int ticked = 0;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        ticked += list->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
    if (ticked > 0) {
        host().SetWizardButtons(WizardButtons::BackNext);
        m_nextEnabled = true;
    } else if (m_nextEnabled) {
        host().SetWizardButtons(WizardButtons::Back);
        m_nextEnabled = false;
    }
}

void CUSBList::showError(int textId, int titleId)
{
    const AppSettings& s = host().settings();
    QMessageBox(QMessageBox::Critical, LoadText(s, titleId), LoadText(s, textId), QMessageBox::Ok, this)
        .exec();
}

bool CUSBList::CheckReadiness()
{
    QTreeWidget* list = m_ui->printerList;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        UsbItem* item = itemAt(list, i);
        if (item->checkState(0) != Qt::Checked)
            continue;
        const UsbPrinterRecord& r = item->record;
        if (!IsUpdateGranted(host().settings().config(), r.printer_state, r.error_class, r.error_code)) {
            showError(910, 900);
            return false;
        }
    }
    return true;
}

bool CUSBList::StartUpdate()
{
    if (m_busy || m_finished)
        return false;
    if (!CheckReadiness())
        return false;

    QTreeWidget* list = m_ui->printerList;
    std::vector<UsbTransferTarget> targets;
    std::vector<UsbItem*> items;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        UsbItem* item = itemAt(list, i);
        if (item->checkState(0) != Qt::Checked)
            continue;
        targets.push_back({ item->text(0), item->text(1), item->record.deviceNumber,
                            QByteArray(item->record.variantCode), item->record.transferResult });
        items.push_back(item);
    }
    {
        CDownloadProgress dialog(host(), TransferTargets { nullptr, &targets }, this);
        dialog.DoModal();
    }
    for (size_t i = 0; i < items.size(); ++i)
        items[i]->record.transferResult = targets[i].transferResult;

    m_finished = 1;
    m_firstPoll.start(kFirstPollMs, this);
    showFinishedState();
    ApplyTexts(host().settings().m_iLanguage);
    return true;
}

void CUSBList::showFinishedState()
{
    host().SetWizardButtons(WizardButtons::Finish);
    host().ShowCancelButton(false);
    m_ui->refreshButton->setEnabled(false);
    m_ui->printerList->setEnabled(false);
}

void CUSBList::timerEvent(QTimerEvent* event)
{
    PollStatus(event->timerId());
    CPropertyPage::timerEvent(event);
}

void CUSBList::PollStatus(int timerId)
{
    // The first tick, 2000 ms after the sending, already reads the printer;
    // the period then becomes 3000 ms.
    if (timerId == m_firstPoll.timerId()) {
        m_firstPoll.stop();
        m_pollTimer.start(kPollMs, this);
    }
    if (m_polling)
        return; // the previous poll is still reading
    m_polling = true;
    const AppSettings& s = host().settings();
    const UsbPortContext port = host().usbPortContext();
    const unsigned short vid = s.m_wVID;
    const unsigned short pid = s.m_wPID;
    const QByteArray models = s.mdlMultiString();
    m_poller = std::jthread([this, port, vid, pid, models] {
        std::vector<UsbPrinterRecord> table = EnumerateUsbPrinters(port, vid, pid, models, true);
        QMetaObject::invokeMethod(
            this, [this, table = std::move(table)] { showPolled(table); }, Qt::QueuedConnection);
    });
}

void CUSBList::showPolled(const std::vector<UsbPrinterRecord>& table)
{
    const BoundFunctions& f = host().bound();
    QTreeWidget* list = m_ui->printerList;
    const int rowCount = list->topLevelItemCount();
    for (int i = 0; i < rowCount; ++i) {
        UsbItem* item = itemAt(list, i);
        if (item->checkState(0) != Qt::Checked)
            continue;
        // FindUsbStatus: by serial number; a single printer that reported none
        // is still the one listed.
        const QByteArray serial = item->text(0).left(kPollSerialChars).toUtf8();
        const UsbPrinterRecord* match = nullptr;
        for (const UsbPrinterRecord& entry : table) {
            if (serial == entry.serial) {
                match = &entry;
                break;
            }
        }
        if (!match && rowCount == 1 && table.size() == 1 && table.front().serial[0] == '\0')
            match = &table.front();
        PRINTER_STATUS status {};
        if (match && decode(f, match->deviceId, status)) {
            item->setText(3, statusWord(&status, item->record));
            item->setText(
                2, answersQueries(status.printer_state) ? QString::fromUtf8(match->firmware) : QString());
        } else {
            item->setText(2, QString());
            item->setText(3, statusWord(nullptr, item->record));
        }
    }
    fitColumns();
    m_polling = false;
    emit polled();
}

} // namespace wizard
