// What the two printer list pages (network and USB) share: checkable rows that
// carry their printer's record, the busy state while a search runs off the UI
// thread, the Next-button rule, the error box, the readiness check over the
// ticked rows, the column fitter, and the update itself (ticked rows, progress
// dialog, results written back, finished state, status polling). A page adds
// how its rows are found, read and polled.
#pragma once

#include "AsyncTask.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QTreeWidgetItem>
#include <array>
#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <cstdint>
#include <memory>
#include <transfer/TransferResult.h>
#include <vector>
#include <wizard/WizardHost.h>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace wizard {

class BusyInput;
struct TransferTargets;

// The state byte of a printer whose status could not be read.
inline constexpr unsigned char kStateUnread = 206;

// What every printer record holds: the state bytes a readiness check and a
// status word go by, and the row's transfer result.
struct PrinterState
{
    unsigned char printer_state = 0;
    unsigned char error_class = 0;
    unsigned char error_code = 0;
    int32_t transferResult = kTransferNotSent;
};

// A row of a printer list: a check box in column 0 and the printer's record,
// which goes with the row.
class PrinterRow : public QTreeWidgetItem
{
public:
    PrinterRow();
    virtual PrinterState& state() = 0;
    virtual const PrinterState& state() const = 0;
    bool ticked() const { return checkState(0) == Qt::Checked; }

    // A text the printer sent: shown with its control characters and
    // reordering marks written out, so the row stays one line in its own
    // order; the text as sent stays with the row (printerText) for matching.
    void setPrinterText(int column, const QString& text);
    QString printerText(int column) const;
};

template<typename Record> class RecordRow final : public PrinterRow
{
public:
    PrinterState& state() override { return record; }
    const PrinterState& state() const override { return record; }

    Record record;
};

// The controls both pages' layouts have, under the same names.
struct ListControls
{
    QTreeWidget* list = nullptr; // printerList
    QPushButton* refresh = nullptr; // refreshButton
    QLabel* hint = nullptr; // hintLabel
    QLabel* nextStep = nullptr; // nextStepLabel
    QLabel* moduleNameLabel = nullptr;
    QLineEdit* moduleName = nullptr; // moduleNameField
};

// How a page differs in what it shows and when it polls.
struct ListLook
{
    const char* objectName = "";
    int skippedPort = 0; // the port choice under which the page declines its activation
    std::array<int, 4> headingIds {}; // the columns' heading texts
    std::array<int, 4> columnWidths {}; // where the columns start, and their least widths
    int firstPollMs = 3000; // from the end of the sending to the first status poll
};

class CPrinterListPage : public CPropertyPage
{
    Q_OBJECT
    Q_PROPERTY(bool busy READ isBusy NOTIFY busyChanged)
public:
    CPrinterListPage(WizardHost& host, const ListLook& look, QWidget* parent);
    ~CPrinterListPage() override;

    bool OnSetActive() override;
    void ApplyTexts(int language) override;
    bool StartUpdate() override;

    // Searches the printers anew; returns at once, the rows follow.
    void RefreshList();

    // True while a search or the status reads for the list run; input to the
    // page's window is refused meanwhile.
    bool isBusy() const { return m_busy; }
    bool isFinished() const { return m_finished != 0; }

signals:
    void busyChanged(bool busy);
    // A refresh has filled the list.
    void refreshed();
    // A status poll of the finished page has filled its columns.
    void polled();

protected:
    // Makes the page's layout (a form whose list controls have the names in
    // ListControls) and keeps it while the page lives.
    template<typename Form> Form* makeForm()
    {
        auto form = std::make_shared<Form>();
        form->setupUi(this);
        initList({ form->printerList, form->refreshButton, form->hintLabel, form->nextStepLabel,
                   form->moduleNameLabel, form->moduleNameField });
        m_form = form;
        return form.get();
    }
    void timerEvent(QTimerEvent* event) override;

    // Starts the page's search (see search()); the list is cleared and busy.
    virtual void startSearch() = 0;
    // Appends the row's transfer target to the vector the page's transfer reads.
    virtual void addTarget(const PrinterRow& row, TransferTargets& targets) const = 0;
    // Starts a status poll of the finished page (see poll()).
    virtual void PollStatus() = 0;
    // The community name the transfer uses, if any.
    virtual QByteArray transferCommunity() const { return {}; }
    // The page's own captions and its controls in the finished state.
    virtual void applyPageTexts(int /*language*/) { }
    virtual void disablePageControls() { }
    // After a search's rows are shown, before the first is focused.
    virtual void onRowsShown() { }

    // Runs find() off the UI thread, then shows make(row, config) for each row
    // it returned, with one reading of the configuration for all of them.
    template<typename Find, typename Make> void search(Find find, Make make)
    {
        m_worker.runThenCallback(std::move(find), [this, make = std::move(make)](auto rows) {
            const ConfigSource config = host().settings().config();
            std::vector<PrinterRow*> items;
            items.reserve(rows.size());
            for (const auto& row : rows)
                items.push_back(make(row, config));
            showFound(items);
        });
    }
    // Runs read() off the UI thread, then show(result, config) and the end
    // of the poll. A poll is not started while the previous one still reads.
    template<typename Read, typename Show> void poll(Read read, Show show)
    {
        m_polling = true;
        m_poller.runThenCallback(std::move(read), [this, show = std::move(show)](auto result) {
            show(result, host().settings().config());
            fitColumns();
            m_polling = false;
            emit polled();
        });
    }
    // Other work of the page off the UI thread (one job at a time with the search).
    AsyncTask& worker() { return m_worker; }

    void setBusy(bool busy);
    void showError(int textId, int titleId);
    void UpdateWizardButtons();
    // The status word of a row: "Not Ready" when the status could not be read.
    QString statusWord(const ConfigSource& config, const PRINTER_STATUS* status, const PrinterRow& row);
    // Adds one row below the others.
    void appendRow(PrinterRow* row);

    QTreeWidget* list() const { return m_controls.list; }
    PrinterRow* rowAt(int row) const;
    std::vector<PrinterRow*> tickedRows() const;
    // The record of a row (the page's own record type); null past the last row.
    const PrinterState* stateAt(int row) const;

private:
    Q_INVOKABLE void fitColumns();
    void initList(const ListControls& controls);
    void showFound(const std::vector<PrinterRow*>& rows);
    void onListChanged();
    bool CheckReadiness(const std::vector<PrinterRow*>& ticked);
    void sendFirmware(const std::vector<PrinterRow*>& ticked);
    void showFinishedState();

    ListLook m_look;
    std::shared_ptr<void> m_form;
    ListControls m_controls;
    int m_finished = 0;
    bool m_busy = false;
    bool m_polling = false;
    bool m_clearingSelection = false;
    bool m_nextEnabled = true; // as this page last left the sheet's Next button
    QBasicTimer m_firstPoll;
    QBasicTimer m_pollTimer;
    std::unique_ptr<BusyInput> m_busyInput;
    // Last: their jobs are waited for before anything else of the page goes.
    AsyncTask m_worker { this };
    AsyncTask m_poller { this };
};

} // namespace wizard
