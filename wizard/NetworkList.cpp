/*
 * Fills the network printer list from a broadcast search and from printers added by address, and
 * refreshes the ticked rows by polling. Each of these reads the controls first, copies what it
 * needs into a job, and lets the job do the blocking discovery and status reads without touching a
 * widget. A callback then turns the job's plain results into rows or new column texts. All three
 * take the community from the same field, which ValidateCommunity holds to letters, digits, hyphen
 * and underscore as the user types.
 */
#include "NetworkList.h"

#include "AddNetworkPrinter.h"
#include "DownloadProgress.h"
#include "NetTransferThread.h"
#include "ui_NetworkList.h"

#include <QMessageBox>
#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <cstring>
#include <optional>
#include <resources/Texts.h>
#include <transfer/FirmwarePackage.h>
#include <transfer/Readiness.h>

namespace wizard {

namespace {

constexpr int kCommunityFieldChars = 32;
constexpr int kCommunityChars = 31; // what discovery, status reads and polling take
constexpr int kCommunityCheckChars = 35;
constexpr int kPollAddressChars = 63;

// Headings and widths follow the column order makeRow fills: address, name, firmware, status.
constexpr ListLook kLook {
    .objectName = "networkPage",
    .skippedPort = kPortUsb,
    .headingIds = { 106, 104, 107, 105 },
    .columnWidths = { 120, 100, 120, 100 },
    .firstPollMs = 3000,
};

using NetRow = RecordRow<NetPrinterRecord>;

// The cast is unchecked. It holds because makeRow creates this page's rows as NetRow; a row of
// another type must not enter the list.
const NetPrinterRecord& recordOf(const PrinterRow& row)
{
    return static_cast<const NetRow&>(row).record;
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

// A row as the searches prepare it: columns, record and the status read.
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
    : CPrinterListPage(host, kLook, parent)
{
}

void CNetworkList::OnInitDialog()
{
    m_ui = makeForm<Ui::NetworkList>();
    m_ui->communityEdit->setText(QString::fromUtf8(DefaultCommunity()));
    m_ui->communityEdit->setMaxLength(kCommunityFieldChars);

    connect(m_ui->addButton, &QPushButton::clicked, this, &CNetworkList::AddPrinter);
    // Connected after the default text is set, so filling the field here does not run
    // ValidateCommunity.
    connect(m_ui->communityEdit, &QLineEdit::textChanged, this, &CNetworkList::ValidateCommunity);
}

void CNetworkList::applyPageTexts(int language)
{
    m_ui->communityLabel->setText(LoadTextFor(language, 113));
    m_ui->addButton->setText(LoadTextFor(language, 115));
}

void CNetworkList::disablePageControls()
{
    m_ui->addButton->setEnabled(false);
    m_ui->communityEdit->setEnabled(false);
    m_ui->communityLabel->setEnabled(false);
}

void CNetworkList::showEvent(QShowEvent* event)
{
    CPrinterListPage::showEvent(event);
    // Asked again at each show, because the sheet forgets the page's default button whenever it
    // activates a page. The form exists only once OnInitDialog has run, hence the check.
    if (m_ui)
        host().SetDefaultButton(m_ui->refreshButton);
}

QByteArray CNetworkList::communityText() const
{
    // The cut counts characters, not bytes; the two agree for the ASCII characters that
    // ValidateCommunity lets through.
    return m_ui->communityEdit->text().left(kCommunityChars).toUtf8();
}

QByteArray CNetworkList::transferCommunity() const
{
    // Transfers get the whole field, up to kCommunityFieldChars, where searches and polls take the
    // first kCommunityChars.
    return m_ui->communityEdit->text().toUtf8();
}

// Fills in what the broadcast search and the single-printer search share. The caller still sets
// the destination, the broadcast flag and the address families to collect.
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

PrinterRow* CNetworkList::makeRow(const Row& row, const ConfigSource& config)
{
    auto* item = new NetRow;
    NetPrinterRecord& r = item->record;
    // One byte less than the array holds, which leaves room for the ending zero: addTarget reads
    // the code back as a C string.
    const QByteArray variant = CutUtf8(row.variant.constData(), static_cast<int>(sizeof r.variantCode) - 1);
    std::memcpy(r.variantCode, variant.constData(), static_cast<size_t>(variant.size()));
    r.isIPv6 = row.ipv6 ? 1 : 0;
    // A failed read is recorded as kStateUnread with no error, so that it cannot pass for a state
    // the printer reported.
    r.printer_state = row.status.read ? row.status.status.printer_state : kStateUnread;
    r.error_class = row.status.read ? row.status.status.error_class : 0;
    r.error_code = row.status.read ? row.status.status.error_code : 0;
    item->setText(0, row.address);
    item->setPrinterText(1, row.name);
    item->setPrinterText(2, row.firmware);
    item->setText(3, statusWord(config, row.status.read ? &row.status.status : nullptr, *item));
    return item;
}

void CNetworkList::startSearch()
{
    QByteArray community = communityText();
    // The default is also written back to the field, so later polls and transfers use the
    // community this search ran with.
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
    // Captures the request by value and nothing of the page, so edits to the controls during the
    // search do not change it.
    auto find = [bound, request] {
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
        // rows, addresses and reads share one index; rows must keep its order until the statuses
        // are copied in. An IPv6 printer is read by its column text, scope included.
        std::vector<QByteArray> addresses;
        addresses.reserve(rows.size());
        for (const Row& r : rows)
            addresses.push_back(r.address.toUtf8());
        const std::vector<StatusRead> reads
            = ReadStatuses(*bound, addresses, request.community, kStatusReadPool);
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i].status = reads[i];
        return rows;
    };
    search(std::move(find),
           [this](const Row& row, const ConfigSource& config) { return makeRow(row, config); });
}

void CNetworkList::AddPrinter()
{
    if (isBusy())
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
    for (int i = 0; i < list()->topLevelItemCount(); ++i) {
        const PrinterRow* item = rowAt(i);
        if (!item)
            continue;
        // An IPv6 address can be written in several ways, so the library compares those, and only
        // against IPv6 rows. Without the bound comparison no IPv6 row counts as the same. IPv4
        // texts are compared directly, as typedV4 has one spelling per address.
        const bool same = ipv6 ? recordOf(*item).isIPv6 && f.IpAddrV6Cmp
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
    // Set only after the checks that may return early, since the job's callback is what clears it.
    // Until then AddPrinter returns at once.
    setBusy(true);

    const BoundFunctions* bound = &host().bound();
    auto find = [bound, request, readAddress, typedV6] {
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
            // The row shows the address as the user typed it, not the one in the answer; an IPv4
            // row shows the answer's text.
            row = Row { typedV6,
                        QString::fromUtf8(first.name),
                        QString::fromUtf8(first.firmware),
                        first.variant,
                        true,
                        {} };
        }
        // front() has an element even when the status function is not bound, because ReadStatuses
        // returns one entry per address.
        if (row)
            row->status = ReadStatuses(*bound, { readAddress }, request.community, 1).front();
        return row;
    };
    worker().runThenCallback(std::move(find), [this](const std::optional<Row>& row) {
        setBusy(false);
        if (row)
            appendRow(makeRow(*row, host().settings().config()));
        else
            showError(903, 900);
    });
}

void CNetworkList::ValidateCommunity()
{
    const QString text = m_ui->communityEdit->text().left(kCommunityCheckChars);
    qsizetype keep = 0;
    // Everything from the first refused character on is dropped, even allowed characters after it:
    // "ab c1" stops at keep = 2 and leaves "ab".
    while (keep < text.size() && allowedInCommunity(text[keep]))
        ++keep;
    if (keep == text.size())
        return;
    showError(906, 145);
    m_ui->communityEdit->setText(text.left(keep)); // checked again, and passes
    m_ui->communityEdit->setFocus();
}

void CNetworkList::addTarget(const PrinterRow& row, TransferTargets& targets) const
{
    const NetPrinterRecord& r = recordOf(row);
    // targets.net must point to a list. The entry is a copy, and it carries the row's present
    // transferResult along.
    targets.net->push_back({ row.text(0), row.text(1), QByteArray(r.variantCode), r.transferResult });
}

void CNetworkList::PollStatus()
{
    struct Polled
    {
        // An index rather than a pointer: the row is looked up again when the results arrive, and
        // skipped if there is none.
        int row;
        QByteArray address;
        bool ipv6;
        StatusRead status;
        QString firmware;
    };
    std::vector<Polled> ticked;
    for (int i = 0; i < list()->topLevelItemCount(); ++i) {
        const PrinterRow* item = rowAt(i);
        if (item && item->ticked())
            ticked.push_back(
                { i, item->text(0).left(kPollAddressChars).toUtf8(), recordOf(*item).isIPv6 != 0, {}, {} });
    }
    if (ticked.empty())
        return;
    const QByteArray community = communityText();
    const BoundFunctions* bound = &host().bound();
    // mutable, because the job writes its results into the captured list itself. Each call touches
    // only its own entry, so no lock is needed.
    auto read = [bound, community, reads = std::move(ticked)]() mutable {
        ForEachParallel(reads.size(), kStatusReadPool, [&](size_t i) {
            Polled& p = reads[i];
            p.status.read = bound->NetworkReadStatusV3
                && bound->NetworkReadStatusV3(p.address.constData(), community.constData(), 3,
                                              &p.status.status);
            // Zeroed, so the text is empty when the call writes nothing.
            char version[128] = {};
            GetFirmwareVersion(*bound, p.address.constData(), community.constData(), p.ipv6 ? 6 : 4, version,
                               sizeof version);
            p.firmware = QString::fromUtf8(version);
        });
        // A captured variable is not moved out by a plain return; without std::move the whole list
        // would be copied. The job is good for one run.
        return std::move(reads);
    };
    poll(std::move(read), [this](const std::vector<Polled>& reads, const ConfigSource& config) {
        for (const Polled& p : reads) {
            PrinterRow* item = rowAt(p.row);
            if (!item)
                continue;
            // A failed read passes null, as in makeRow, so the column does not go on showing an
            // earlier status as if it had just been read.
            item->setText(3, statusWord(config, p.status.read ? &p.status.status : nullptr, *item));
            item->setPrinterText(2, p.firmware);
        }
    });
}

} // namespace wizard
