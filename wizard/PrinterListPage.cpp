/*
 * Carries a printer list from the search through the update to status polling. RefreshList empties
 * the list and starts the derived page's search off the UI thread; showFound inserts the rows and
 * ends the busy state. StartUpdate checks the ticked rows, sends the firmware through a modal
 * dialog and sets m_finished, after which the list is locked and two timers drive PollStatus.
 * m_finished switches the texts, the buttons and the list handler, so it has to be set before
 * showFinishedState.
 */
#include "PrinterListPage.h"

#include "BusyInput.h"
#include "ColumnFitter.h"
#include "DownloadProgress.h"
#include "NetTransferThread.h"
#include "UsbTransferThread.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimerEvent>
#include <QTreeWidget>
#include <resources/Texts.h>
#include <transfer/Readiness.h>
#include <transfer/TerminalOutput.h>

namespace wizard {

namespace {

constexpr int kPollMs = 3000;
constexpr int kStatusTextChars = 256;

} // namespace

PrinterRow::PrinterRow()
    : QTreeWidgetItem(UserType)
{
    setFlags(flags() | Qt::ItemIsUserCheckable);
    // A tree item shows a check box only once it has a check state, so unticked has to be set
    // explicitly.
    setCheckState(0, Qt::Unchecked);
}

void PrinterRow::setPrinterText(int column, const QString& text)
{
    setText(column, ShownText(text));
    setData(column, Qt::UserRole, text);
}

QString PrinterRow::printerText(int column) const
{
    return data(column, Qt::UserRole).toString();
}

CPrinterListPage::CPrinterListPage(WizardHost& host, const ListLook& look, QWidget* parent)
    : CPropertyPage(host, parent)
    , m_look(look)
{
    setObjectName(QLatin1String(look.objectName));
}

CPrinterListPage::~CPrinterListPage()
{
    // The jobs finish their (bounded) calls; what they hand back is dropped
    // with this object.
    m_worker.wait();
    m_poller.wait();
}

void CPrinterListPage::initList(const ListControls& controls)
{
    m_controls = controls;
    setObjectName(QLatin1String(m_look.objectName)); // the form named it after itself
    m_controls.moduleName->setText(host().settings().m_szModuleName);
    QTreeWidget* list = m_controls.list;
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Four empty headings give the list its four columns before the widths are set; ApplyTexts
    // fills in the words.
    list->setHeaderLabels({ QString(), QString(), QString(), QString() });
    for (int c = 0; c < 4; ++c)
        list->setColumnWidth(c, m_look.columnWidths.at(static_cast<size_t>(c)));
    m_finished = 0;

    connect(m_controls.refresh, &QPushButton::clicked, this, &CPrinterListPage::RefreshList);
    connect(list, &QTreeWidget::itemChanged, this, &CPrinterListPage::onListChanged);
    connect(list, &QTreeWidget::itemSelectionChanged, this, &CPrinterListPage::onListChanged);
}

PrinterRow* CPrinterListPage::rowAt(int row) const
{
    // topLevelItem returns null for a row outside the list. The cast holds because showFound and
    // appendRow insert nothing but PrinterRow items.
    return m_controls.list ? static_cast<PrinterRow*>(m_controls.list->topLevelItem(row)) : nullptr;
}

const PrinterState* CPrinterListPage::stateAt(int row) const
{
    const PrinterRow* item = rowAt(row);
    return item ? &item->state() : nullptr;
}

std::vector<PrinterRow*> CPrinterListPage::tickedRows() const
{
    std::vector<PrinterRow*> ticked;
    for (int i = 0; m_controls.list && i < m_controls.list->topLevelItemCount(); ++i) {
        PrinterRow* row = rowAt(i);
        if (row && row->ticked())
            ticked.push_back(row);
    }
    return ticked;
}

bool CPrinterListPage::OnSetActive()
{
    if (host().portChoice() == m_look.skippedPort)
        return false;
    ApplyTexts(host().settings().m_iLanguage);
    m_nextEnabled = true; // the page before offered Next to get here
    // Coming back after the update must not search again: RefreshList would delete the rows that
    // hold the transfer results.
    if (m_finished) {
        showFinishedState();
    } else {
        RefreshList();
        // With the list cleared nothing is ticked, so Next goes off until a row is ticked;
        // m_nextEnabled set to true above is what lets this call act.
        UpdateWizardButtons();
    }
    return true;
}

void CPrinterListPage::ApplyTexts(int language)
{
    if (!m_controls.list)
        return;
    applyPageTexts(language);
    m_controls.refresh->setText(LoadTextFor(language, 114));
    if (!m_finished) {
        m_controls.hint->setText(LoadTextFor(language, 200) + QLatin1Char(' ') + LoadTextFor(language, 912));
        m_controls.nextStep->setText(LoadTextFor(language, 201));
    } else {
        m_controls.hint->setText(LoadTextFor(language, 202));
        m_controls.nextStep->setText(LoadTextFor(language, 203));
    }
    m_controls.moduleNameLabel->setText(LoadTextFor(language, 204));
    QStringList headings;
    for (const int id : m_look.headingIds)
        headings << LoadTextFor(language, id);
    m_controls.list->setHeaderLabels(headings);
    fitColumns();
}

void CPrinterListPage::fitColumns()
{
    FitColumns(m_controls.list, m_look.columnWidths);
}

void CPrinterListPage::setBusy(bool busy)
{
    // Returning when nothing changes keeps busyChanged to real transitions and avoids a second
    // BusyInput while one is in place.
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy)
        m_busyInput = std::make_unique<BusyInput>(window());
    else
        m_busyInput.reset();
    emit busyChanged(busy);
}

QString CPrinterListPage::statusWord(const ConfigSource& config, const PRINTER_STATUS* status,
                                     const PrinterRow& row)
{
    const int language = host().settings().m_iLanguage;
    if (!status)
        return LoadTextFor(language, 122);
    QString word;
    // The flag is true only after the sending and only for a row whose own transfer is
    // kTransferDone; a failed row in a finished list passes false.
    GetPrinterStatusText(host().settings(), config, *status,
                         m_finished && row.state().transferResult == kTransferDone, word, kStatusTextChars);
    return word;
}

// Only starts the work: the busy state set here lasts until showFound or the page itself ends it.
// Until then further refreshes and StartUpdate are turned away.
void CPrinterListPage::RefreshList()
{
    if (m_busy)
        return;
    setBusy(true);
    m_controls.list->clear(); // the records go with their rows
    startSearch();
}

void CPrinterListPage::showFound(const std::vector<PrinterRow*>& rows)
{
    QTreeWidget* list = m_controls.list;
    {
        // Keeps onListChanged from running over a half-filled list. The block ends with this
        // scope, because the focus change further down has to reach the handler.
        const QSignalBlocker quiet(list);
        for (PrinterRow* row : rows)
            list->addTopLevelItem(row);
    }
    fitColumns();
    setBusy(false);
    onRowsShown();
    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0)); // focused; the change handler clears the selection
    UpdateWizardButtons();
    emit refreshed();
}

void CPrinterListPage::appendRow(PrinterRow* row)
{
    m_controls.list->addTopLevelItem(row);
    fitColumns();
}

void CPrinterListPage::onListChanged()
{
    if (m_finished || m_clearingSelection)
        return;
    // clearSelection emits itemSelectionChanged and so enters this handler again at once; the flag
    // ends that inner call. Rows can be focused and ticked but do not stay selected.
    m_clearingSelection = true;
    m_controls.list->clearSelection();
    m_clearingSelection = false;
    UpdateWizardButtons();
}

void CPrinterListPage::UpdateWizardButtons()
{
    if (!tickedRows().empty()) {
        host().SetWizardButtons(WizardButtons::BackNext);
        host().SetDefaultButton(nullptr); // Next is the one to press now
        m_nextEnabled = true;
    } else if (m_nextEnabled) {
        // Written only on the change from enabled to disabled, so moving the focus in a list
        // without ticks leaves the sheet's buttons alone.
        host().SetWizardButtons(WizardButtons::Back);
        m_nextEnabled = false;
    }
}

void CPrinterListPage::showError(int textId, int titleId)
{
    const AppSettings& s = host().settings();
    QMessageBox(QMessageBox::Critical, LoadText(s, titleId), LoadText(s, textId), QMessageBox::Ok, this)
        .exec();
}

// All or nothing: the first ticked printer that is refused brings up one error box and stops the
// update for the others too. It goes by the state bytes kept in the rows, without asking the
// printers again. An empty vector passes; the Next rule is what asks for a tick.
bool CPrinterListPage::CheckReadiness(const std::vector<PrinterRow*>& ticked)
{
    const ConfigSource config = host().settings().config();
    for (const PrinterRow* row : ticked) {
        const PrinterState& s = row->state();
        if (!IsUpdateGranted(config, s.printer_state, s.error_class, s.error_code)) {
            showError(910, 900);
            return false;
        }
    }
    return true;
}

// False means that nothing was sent. Once sendFirmware has run the result is true even if
// transfers failed, since each row keeps its own result.
bool CPrinterListPage::StartUpdate()
{
    if (m_busy || m_finished)
        return false;
    const std::vector<PrinterRow*> ticked = tickedRows();
    if (!CheckReadiness(ticked))
        return false;
    sendFirmware(ticked);
    m_finished = 1;
    m_firstPoll.start(m_look.firstPollMs, this);
    showFinishedState();
    return true;
}

void CPrinterListPage::sendFirmware(const std::vector<PrinterRow*>& ticked)
{
    // The dialog runs the transfer of the sheet's port choice over its vector;
    // a page fills only its own.
    std::vector<NetTransferTarget> net;
    std::vector<UsbTransferTarget> usb;
    // Holds only pointers to the two vectors, so they must outlive the dialog; the results are
    // read from them afterwards.
    TransferTargets targets { &net, &usb };
    for (const PrinterRow* row : ticked)
        addTarget(*row, targets);
    {
        CDownloadProgress dialog(host(), targets, this);
        dialog.m_szCommunity = transferCommunity();
        dialog.DoModal();
    }
    // Results are matched by position, so addTarget must append exactly one entry for each row,
    // and to one vector only. With three USB rows net is empty: i = 0, 1 and 2 all fail i <
    // net.size() and read usb entries 0 to 2. A lacking entry makes at() throw.
    for (size_t i = 0; i < ticked.size(); ++i)
        ticked[i]->state().transferResult = i < net.size() ? net[i].transferResult : usb.at(i).transferResult;
}

// Runs after the sending and again whenever the finished page is activated, so its steps must bear
// repeating.
void CPrinterListPage::showFinishedState()
{
    ApplyTexts(host().settings().m_iLanguage);
    host().SetWizardButtons(WizardButtons::Finish);
    host().ShowCancelButton(false);
    m_controls.refresh->setEnabled(false);
    m_controls.list->setEnabled(false);
    disablePageControls();
}

void CPrinterListPage::timerEvent(QTimerEvent* event)
{
    // The first poll comes firstPollMs after the sending; the period is then
    // kPollMs.
    if (event->timerId() == m_firstPoll.timerId()) {
        // A QBasicTimer repeats until it is stopped; left running, it would tick alongside
        // m_pollTimer.
        m_firstPoll.stop();
        m_pollTimer.start(kPollMs, this);
    }
    // A tick during a running poll is dropped, not queued. With firstPollMs at 3000, polls are due
    // 3, 6 and 9 seconds after the sending; if the first one reads for 4 seconds, the tick at 6 is
    // dropped and the next poll starts at 9.
    if (!m_polling) // else the previous poll still waits for silent printers
        PollStatus();
    CPropertyPage::timerEvent(event);
}

} // namespace wizard
