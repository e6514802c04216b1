#include "NetworkList.h"

#include "AddNetworkPrinter.h"
#include "BusyInput.h"
#include "DownloadProgress.h"
#include "NetTransferThread.h"
#include "ui_NetworkList.h"

#include <QApplication>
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

constexpr int kCommunityFieldChars = 32;
constexpr int kCommunityChars = 31; // what discovery, status reads and polling take
constexpr int kCommunityCheckChars = 35;
constexpr int kPollAddressChars = 63;
constexpr int kPollMs = 3000;
constexpr int kStatusTextChars = 256;
constexpr unsigned char kStateUnread = 206;
constexpr int kColumnWidths[4] = { 120, 100, 120, 100 };

// A row of the list and the record it carries; the record goes with the row.
class PrinterItem : public QTreeWidgetItem
{
public:
    PrinterItem()
        : QTreeWidgetItem(UserType)
    {
        setFlags(flags() | Qt::ItemIsUserCheckable);
        setCheckState(0, Qt::Unchecked);
    }
    NetPrinterRecord record;
};

PrinterItem* itemAt(QTreeWidget* list, int row)
{
    return static_cast<PrinterItem*>(list->topLevelItem(row));
}

bool allowedInCommunity(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('_');
}

bool ipv6Enabled(const BoundFunctions& f)
{
    return f.IsIPv6Enabled && f.IsIPv6Enabled() != 0;
}

} // namespace

// A row as the workers prepare it: columns, record and the status read.
struct CNetworkList::Row
{
    QString address; // column 0
    QString name;
    QString firmware;
    QByteArray variant;
    bool ipv6 = false;
    StatusRead status;
};

CNetworkList::CNetworkList(WizardHost& host, QWidget* parent)
    : CPropertyPage(host, parent)
{
    setObjectName(QStringLiteral("networkPage"));
}

void CNetworkList::OnInitDialog()
{
    m_ui = std::make_unique<Ui::NetworkList>();
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("networkPage"));
    m_ui->moduleNameField->setText(host().settings().m_szModuleName);
    QTreeWidget* list = m_ui->printerList;
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_ui->communityEdit->setText(QString::fromUtf8(DefaultCommunity()));
    list->setHeaderLabels({ QString(), QString(), QString(), QString() });
    for (int c = 0; c < 4; ++c)
        list->setColumnWidth(c, kColumnWidths[c]);
    m_finished = 0;
    m_ui->communityEdit->setMaxLength(kCommunityFieldChars);

    connect(m_ui->refreshButton, &QPushButton::clicked, this, &CNetworkList::RefreshList);
    connect(m_ui->addButton, &QPushButton::clicked, this, &CNetworkList::AddPrinter);
    connect(list, &QTreeWidget::itemChanged, this, &CNetworkList::onListChanged);
    connect(list, &QTreeWidget::itemSelectionChanged, this, &CNetworkList::onListChanged);
    connect(m_ui->communityEdit, &QLineEdit::textChanged, this, &CNetworkList::ValidateCommunity);
}

CNetworkList::~CNetworkList()
{
    // The workers finish their (bounded) calls; what they post back is dropped
    // with this object.
    if (m_worker.joinable())
        m_worker.join();
    if (m_poller.joinable())
        m_poller.join();
    m_busyInput.reset();
}

const NetPrinterRecord* CNetworkList::record(int row) const
{
    if (!m_ui)
        return nullptr;
    PrinterItem* item = itemAt(m_ui->printerList, row);
    return item ? &item->record : nullptr;
}

bool CNetworkList::OnSetActive()
{
    if (host().portChoice() == kPortUsb)
        return false;
    ApplyTexts(host().settings().m_iLanguage);
    m_nextEnabled = true; // the page before offered Next to get here
    if (m_finished) {
        showFinishedState();
    } else {
        RefreshList();
        UpdateWizardButtons();
    }
    return true;
}

void CNetworkList::ApplyTexts(int language)
{
    if (!m_ui)
        return;
    m_ui->communityLabel->setText(LoadTextFor(language, 113));
    m_ui->refreshButton->setText(LoadTextFor(language, 114));
    m_ui->addButton->setText(LoadTextFor(language, 115));
    if (!m_finished) {
        m_ui->hintLabel->setText(LoadTextFor(language, 200) + QLatin1Char(' ') + LoadTextFor(language, 912));
        m_ui->nextStepLabel->setText(LoadTextFor(language, 201));
    } else {
        m_ui->hintLabel->setText(LoadTextFor(language, 202));
        m_ui->nextStepLabel->setText(LoadTextFor(language, 203));
    }
    m_ui->moduleNameLabel->setText(LoadTextFor(language, 204));
    m_ui->printerList->setHeaderLabels({ LoadTextFor(language, 106), LoadTextFor(language, 104),
                                         LoadTextFor(language, 107), LoadTextFor(language, 105) });
    FitColumns();
}

void CNetworkList::showEvent(QShowEvent* event)
{
    CPropertyPage::showEvent(event);
    if (m_ui)
        host().SetDefaultButton(m_ui->refreshButton);
}

void CNetworkList::setBusy(bool busy)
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

QByteArray CNetworkList::communityText() const
{
    return m_ui->communityEdit->text().left(kCommunityChars).toUtf8();
}

DiscoveryRequest CNetworkList::discoveryRequest(const QByteArray& community)
{
    const AppSettings& s = host().settings();
    DiscoveryRequest r;
    r.community = community;
    r.sendCount = s.m_iPktCount;
    r.sendPauseMs = s.m_iPktInterval;
    r.waitMs = s.m_iWaitingTime;
    r.passes = s.m_iRepeatCount; // RepeatCnt + 1
    r.sysOids = s.sysOidMultiString();
    return r;
}

QString CNetworkList::statusWord(const StatusRead& read, const NetPrinterRecord& record)
{
    if (!read.read)
        return LoadText(host().settings(), 122);
    QString word;
    GetPrinterStatusText(host().settings(), read.status, m_finished && record.transferResult == 0, word,
                         kStatusTextChars);
    return word;
}

void CNetworkList::appendRow(const Row& row)
{
    auto* item = new PrinterItem;
    NetPrinterRecord& r = item->record;
    const QByteArray variant = CutUtf8(row.variant.constData(), static_cast<int>(sizeof r.variantCode) - 1);
    std::memcpy(r.variantCode, variant.constData(), static_cast<size_t>(variant.size()));
    r.isIPv6 = row.ipv6 ? 1 : 0;
    if (row.status.read) {
        r.printer_state = row.status.status.printer_state;
        r.error_class = row.status.status.error_class;
        r.error_code = row.status.status.error_code;
    } else {
        r.printer_state = kStateUnread;
        r.error_class = 0;
        r.error_code = 0;
    }
    item->setText(0, row.address);
    item->setText(1, row.name);
    item->setText(2, row.firmware);
    item->setText(3, statusWord(row.status, r));
    m_ui->printerList->addTopLevelItem(item);
    FitColumns();
}

void CNetworkList::FitColumns()
{
    // Addresses, names and status words are shown whole: a column widens for
    // its heading and content, and is never narrower than its initial width.
    QTreeWidget* list = m_ui->printerList;
    for (int c = 0; c < 4; ++c) {
        list->resizeColumnToContents(c);
        if (list->columnWidth(c) < kColumnWidths[c])
            list->setColumnWidth(c, kColumnWidths[c]);
    }
}

void CNetworkList::fillRows(const std::vector<Row>& rows)
{
    QTreeWidget* list = m_ui->printerList;
    {
        const QSignalBlocker quiet(list);
        for (const Row& row : rows)
            appendRow(row);
    }
    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0)); // focused; the change handler clears the selection
}

void CNetworkList::RefreshList()
{
    if (m_busy)
        return;
    setBusy(true);
    m_ui->printerList->clear(); // the records go with their rows
    QByteArray community = communityText();
    if (community.isEmpty()) {
        community = DefaultCommunity();
        m_ui->communityEdit->setText(QString::fromUtf8(community));
    }
    DiscoveryRequest request = discoveryRequest(community);
    request.broadcast = 1;
    request.ipv4Destination = "255.255.255.255";
    request.collectV4 = true;
    request.collectV6 = ipv6Enabled(host().bound());

    const BoundFunctions* bound = &host().bound();
    m_worker = std::jthread([this, bound, request] {
        const DiscoveryTables tables = RunDiscovery(*bound, request);
        // IPv6 rows stand before the IPv4 rows, each family in the order found.
        std::vector<Row> rows;
        if (request.collectV6) {
            for (const FoundV6& f : tables.v6)
                rows.push_back({ FormatIPv6Address(f.address, f.scope),
                                 QString::fromUtf8(f.name),
                                 QString::fromUtf8(f.firmware),
                                 f.variant,
                                 true,
                                 {} });
        }
        for (const FoundV4& f : tables.v4)
            rows.push_back({ QString::fromUtf8(f.address),
                             QString::fromUtf8(f.name),
                             QString::fromUtf8(f.firmware),
                             f.variant,
                             false,
                             {} });
        std::vector<QByteArray> addresses;
        addresses.reserve(rows.size());
        for (const Row& r : rows)
            addresses.push_back(r.address.toUtf8());
        const std::vector<StatusRead> reads
            = ReadStatuses(*bound, addresses, request.community, kStatusReadPool);
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i].status = reads[i];
        QMetaObject::invokeMethod(
            this,
            [this, rows = std::move(rows)] {
                fillRows(rows);
                setBusy(false);
                UpdateWizardButtons();
            },
            Qt::QueuedConnection);
    });
}

void CNetworkList::AddPrinter()
{
    if (m_busy)
        return;
    CAddNetworkPrinter dialog(host().settings(), host().bound(), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const bool ipv6 = dialog.isIPv6() != 0;
    const QString typedV6 = dialog.ipv6Text();
    const uint32_t v4 = dialog.ipv4Address();
    const QString typedV4 = QStringLiteral("%1.%2.%3.%4")
                                .arg((v4 >> 24) & 0xFF)
                                .arg((v4 >> 16) & 0xFF)
                                .arg((v4 >> 8) & 0xFF)
                                .arg(v4 & 0xFF);

    const BoundFunctions& f = host().bound();
    QTreeWidget* list = m_ui->printerList;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        PrinterItem* item = itemAt(list, i);
        const bool same = ipv6 ? item->record.isIPv6 && f.IpAddrV6Cmp
                && f.IpAddrV6Cmp(reinterpret_cast<const char16_t*>(item->text(0).utf16()),
                                 reinterpret_cast<const char16_t*>(typedV6.utf16()))
                    == 0
                               : item->text(0) == typedV4;
        if (same) {
            showError(904, 900);
            return;
        }
    }

    // Taken as it is, even when empty.
    const QByteArray community = communityText();
    DiscoveryRequest request = discoveryRequest(community);
    request.broadcast = 0;
    request.ipv4Destination = ipv6 ? QByteArray("") : typedV4.toUtf8();
    request.ipv6Host = ipv6 ? typedV6.toUtf8() : QByteArray("");
    request.collectV4 = !ipv6;
    request.collectV6 = ipv6;
    const QByteArray readAddress = ipv6 ? typedV6.toUtf8() : typedV4.toUtf8();
    setBusy(true);

    const BoundFunctions* bound = &host().bound();
    m_worker = std::jthread([this, bound, request, readAddress, typedV6] {
        const DiscoveryTables tables = RunDiscovery(*bound, request);
        std::optional<Row> row;
        if (request.collectV4 && !tables.v4.empty()) {
            const FoundV4& first = tables.v4.front();
            row = Row { QString::fromUtf8(first.address),
                        QString::fromUtf8(first.name),
                        QString::fromUtf8(first.firmware),
                        first.variant,
                        false,
                        {} };
        } else if (request.collectV6 && !tables.v6.empty()) {
            const FoundV6& first = tables.v6.front();
            row = Row { typedV6,
                        QString::fromUtf8(first.name),
                        QString::fromUtf8(first.firmware),
                        first.variant,
                        true,
                        {} };
        }
        if (row)
            row->status = ReadStatuses(*bound, { readAddress }, request.community, 1).front();
        QMetaObject::invokeMethod(
            this,
            [this, row = std::move(row)] {
                setBusy(false);
                if (row)
                    appendRow(*row);
                else
                    showError(903, 900);
            },
            Qt::QueuedConnection);
    });
}

void CNetworkList::onListChanged()
{
    if (m_finished || m_clearingSelection)
        return;
    m_clearingSelection = true;
    m_ui->printerList->clearSelection();
    m_clearingSelection = false;
    UpdateWizardButtons();
}

void CNetworkList::UpdateWizardButtons()
{
    QTreeWidget* list = m_ui->printerList;
    int ticked = 0;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        ticked += list->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
    if (ticked > 0) {
        host().SetWizardButtons(WizardButtons::BackNext);
        host().SetDefaultButton(nullptr); // Next is the one to press now
        m_nextEnabled = true;
    } else if (m_nextEnabled) {
        host().SetWizardButtons(WizardButtons::Back);
        m_nextEnabled = false;
    }
}

void CNetworkList::ValidateCommunity()
{
    const QString text = m_ui->communityEdit->text().left(kCommunityCheckChars);
    qsizetype keep = 0;
    while (keep < text.size() && allowedInCommunity(text[keep]))
        ++keep;
    if (keep == text.size())
        return;
    showError(906, 145);
    m_ui->communityEdit->setText(text.left(keep)); // checked again, and passes
    m_ui->communityEdit->setFocus();
}

void CNetworkList::showError(int textId, int titleId)
{
    const AppSettings& s = host().settings();
    QMessageBox(QMessageBox::Critical, LoadText(s, titleId), LoadText(s, textId), QMessageBox::Ok, this)
        .exec();
}

bool CNetworkList::CheckReadiness()
{
    QTreeWidget* list = m_ui->printerList;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        PrinterItem* item = itemAt(list, i);
        if (item->checkState(0) != Qt::Checked)
            continue;
        const NetPrinterRecord& r = item->record;
        if (!IsUpdateGranted(host().settings().config(), r.printer_state, r.error_class, r.error_code)) {
            showError(910, 900);
            return false;
        }
    }
    return true;
}

bool CNetworkList::StartUpdate()
{
    if (m_busy)
        return false;
    if (!CheckReadiness())
        return false;

    QTreeWidget* list = m_ui->printerList;
    std::vector<NetTransferTarget> targets;
    std::vector<PrinterItem*> items;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        PrinterItem* item = itemAt(list, i);
        if (item->checkState(0) != Qt::Checked)
            continue;
        targets.push_back({ item->text(0), item->text(1), QByteArray(item->record.variantCode),
                            item->record.transferResult });
        items.push_back(item);
    }
    {
        CDownloadProgress dialog(host(), TransferTargets { &targets, nullptr }, this);
        dialog.m_szCommunity = m_ui->communityEdit->text().toUtf8();
        dialog.DoModal();
    }
    for (size_t i = 0; i < items.size(); ++i)
        items[i]->record.transferResult = targets[i].transferResult;

    m_finished = 1;
    m_pollTimer.start(kPollMs, this);
    showFinishedState();
    return true;
}

void CNetworkList::showFinishedState()
{
    ApplyTexts(host().settings().m_iLanguage);
    host().SetWizardButtons(WizardButtons::Finish);
    host().ShowCancelButton(false);
    m_ui->refreshButton->setEnabled(false);
    m_ui->addButton->setEnabled(false);
    m_ui->communityEdit->setEnabled(false);
    m_ui->printerList->setEnabled(false);
    m_ui->communityLabel->setEnabled(false);
}

void CNetworkList::timerEvent(QTimerEvent* event)
{
    PollStatus();
    CPropertyPage::timerEvent(event);
}

void CNetworkList::PollStatus()
{
    if (m_polling)
        return; // the previous poll is still waiting for silent printers
    struct Polled
    {
        int row;
        QByteArray address;
        bool ipv6;
        StatusRead status;
        QString firmware;
    };
    std::vector<Polled> ticked;
    QTreeWidget* list = m_ui->printerList;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        PrinterItem* item = itemAt(list, i);
        if (item->checkState(0) == Qt::Checked)
            ticked.push_back(
                { i, item->text(0).left(kPollAddressChars).toUtf8(), item->record.isIPv6 != 0, {}, {} });
    }
    if (ticked.empty())
        return;
    m_polling = true;
    const QByteArray community = communityText();
    const BoundFunctions* bound = &host().bound();
    m_poller = std::jthread([this, bound, community, reads = std::move(ticked)]() mutable {
        ForEachParallel(reads.size(), kStatusReadPool, [&](size_t i) {
            Polled& p = reads[i];
            p.status.read = bound->NetworkReadStatusV3
                && bound->NetworkReadStatusV3(p.address.constData(), community.constData(), 3,
                                              &p.status.status);
            char version[128] = {};
            GetFirmwareVersion(*bound, p.address.constData(), community.constData(), p.ipv6 ? 6 : 4, version,
                               sizeof version);
            p.firmware = QString::fromUtf8(version);
        });
        QMetaObject::invokeMethod(
            this,
            [this, reads = std::move(reads)] {
                for (const Polled& p : reads) {
                    PrinterItem* item = itemAt(m_ui->printerList, p.row);
                    if (!item)
                        continue;
                    item->setText(3, statusWord(p.status, item->record));
                    item->setText(2, p.firmware);
                }
                FitColumns();
                m_polling = false;
                emit this->polled();
            },
            Qt::QueuedConnection);
    });
}

} // namespace wizard
