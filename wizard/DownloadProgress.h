// The modal dialog that shows a firmware transfer: which printer, how far,
// a Cancel that asks the transfer to stop at the next safe point, and no end
// until the transfer thread says it is done.
#pragma once

#include "AsyncTask.h"

#include <QByteArray>
#include <QDialog>
#include <QMessageBox>
#include <atomic>
#include <memory>
#include <transfer/PrinterTurn.h>
#include <vector>

class AppSettings;

namespace Ui {
class DownloadProgress;
}

namespace platform {
class SessionBlock;
}

namespace wizard {

// The shared flags and the thread's view of the dialog live with the printer
// turn; the dialog is one such view.
using ::DownloadContext;
using ::kStopCancelled;
using ::kStopFailed;
using ::kStopNone;
using ::StopState;
using ::TransferJob;
using ::TransferView;

class WizardHost;
struct NetTransferTarget;
struct UsbTransferTarget;

// The ticked rows of the list that runs the dialog, as its transfer thread
// reads them and leaves their transfer results.
struct TransferTargets
{
    std::vector<NetTransferTarget>* net = nullptr;
    std::vector<UsbTransferTarget>* usb = nullptr;
};

class CDownloadProgress : public QDialog, private TransferView
{
    Q_OBJECT
public:
    // The transfer the sheet's portChoice names: the network thread for 0,
    // the USB thread for 1, over the matching targets (which outlive the dialog).
    CDownloadProgress(WizardHost& host, TransferTargets targets, QWidget* parent);
    // Runs `job` (none: a transfer that touches no printer).
    CDownloadProgress(const AppSettings& settings, std::unique_ptr<TransferJob> job, QWidget* parent);
    ~CDownloadProgress() override;

    // The SNMP community for a network transfer (cut to 39 bytes when the
    // thread starts); the list page fills it before the dialog runs.
    QByteArray m_szCommunity;

    // Runs the dialog modally until the thread has finished; always 0.
    int DoModal();

public slots:
    // The Cancel button, the Escape key and the window's close all end here.
    void OnCancel();

protected:
    void reject() override;

private:
    void setPrinterLine(const QString& text) override;
    void setProgress(int position) override;
    void enableCancel(bool enable) override;
    void showError(const QString& caption, const QString& text) override;
    void startThread();
    void finish(); // after the thread's end
    void holdSessionEnd();

    std::unique_ptr<Ui::DownloadProgress> m_ui;
    const AppSettings& m_settings;
    std::unique_ptr<TransferJob> m_job;
    DownloadContext m_context;
    std::unique_ptr<platform::SessionBlock> m_sessionBlock; // log-off and shutdown refused while held
    AsyncTask m_worker { this }; // last member: waited for before anything the job uses goes
};

} // namespace wizard
