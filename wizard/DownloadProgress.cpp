#include "DownloadProgress.h"

#include "NetTransferThread.h"
#include "UsbTransferThread.h"
#include "ui_DownloadProgress.h"

#include <QTimer>
#include <config/AppSettings.h>
#include <platform/SessionBlock.h>
#include <platform/System.h>
#include <wizard/WizardHost.h>

namespace wizard {

namespace {
constexpr int kStartDelayMs = 500; // the dialog is on screen before the first printer is touched
constexpr int kEndShownMs = 300; // the last position and line stay on screen this long
constexpr int kCancelLockedFrom = 95; // past this the printer is finishing: no cancel
constexpr int kCommunityBytes = 39;
std::unique_ptr<TransferJob> transferFor(WizardHost& host, const TransferTargets& targets)
{
    if (host.portChoice() == kPortUsb)
        return targets.usb ? std::make_unique<UsbTransferThread>(host.settings(), host.usbPortContext(),
                                                                 host.firmwarePackage(), *targets.usb)
                           : nullptr;
    return targets.net ? std::make_unique<NetTransferThread>(host.settings(), host.bound(),
                                                             host.firmwarePackage(), *targets.net)
                       : nullptr;
}
} // namespace

CDownloadProgress::CDownloadProgress(WizardHost& host, TransferTargets targets, QWidget* parent)
    : CDownloadProgress(host.settings(), transferFor(host, targets), parent)
{
}

CDownloadProgress::CDownloadProgress(const AppSettings& settings, std::unique_ptr<TransferJob> job,
                                     QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::DownloadProgress>())
    , m_settings(settings)
    , m_job(std::move(job))
{
    m_ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(LoadText(m_settings, 205));
    m_ui->sendingLabel->setText(LoadText(m_settings, 206));
    m_ui->printerLabel->clear();
    m_ui->cancelButton->setText(LoadText(m_settings, 128));
    m_ui->progressBar->setRange(0, 100);
    m_ui->progressBar->setValue(0);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &CDownloadProgress::OnCancel);
    QTimer::singleShot(kStartDelayMs, this, &CDownloadProgress::startThread);
    holdSessionEnd();
}

CDownloadProgress::~CDownloadProgress() = default;

void CDownloadProgress::holdSessionEnd()
{
    // The one place the session-end block is taken: log-off and shutdown are
    // refused from here until the dialog is gone (m_sessionBlock owns it).
    m_sessionBlock = std::make_unique<platform::SessionBlock>(platform::systemBusAddress());
    if (!m_sessionBlock->holdsInhibitor())
        platform::debugOutput("FWDL: no shutdown inhibitor: " + m_sessionBlock->inhibitorProblem());
}

int CDownloadProgress::DoModal()
{
    exec();
    return 0;
}

void CDownloadProgress::startThread()
{
    // A cancel before the thread started holds: the thread then touches no printer.
    if (m_context.stopState != kStopCancelled)
        m_context.stopState = kStopNone;
    m_context.community = m_szCommunity.left(kCommunityBytes);
    // The job reaches the dialog only through the view, whose calls are
    // carried to the dialog's thread.
    m_worker.runThenCallback(
        [job = m_job.get(), &context = m_context, &view = static_cast<TransferView&>(*this)] {
            try {
                if (job)
                    job->run(context, view);
            } catch (...) {
                // Nothing may stop the dialog from ending.
            }
        },
        [this] { QTimer::singleShot(kEndShownMs, this, &CDownloadProgress::finish); });
}

void CDownloadProgress::finish()
{
    if (m_context.stopState == kStopCancelled)
        QMessageBox(QMessageBox::Warning, LoadText(m_settings, 907), LoadText(m_settings, 908),
                    QMessageBox::Ok, this)
            .exec();
    done(0);
}

void CDownloadProgress::OnCancel()
{
    if (m_ui->progressBar->value() >= kCancelLockedFrom)
        return;
    m_context.stopState = kStopCancelled;
    m_ui->cancelButton->setEnabled(false);
}

void CDownloadProgress::reject()
{
    // Escape and the window's close ask for a cancel; only the thread's end
    // closes the dialog.
    OnCancel();
}

void CDownloadProgress::setPrinterLine(const QString& text)
{
    QMetaObject::invokeMethod(
        this, [this, text] { m_ui->printerLabel->setText(text); }, Qt::QueuedConnection);
}

void CDownloadProgress::setProgress(int position)
{
    QMetaObject::invokeMethod(
        this, [this, position] { m_ui->progressBar->setValue(position); }, Qt::QueuedConnection);
}

void CDownloadProgress::enableCancel(bool enable)
{
    QMetaObject::invokeMethod(
        this, [this, enable] { m_ui->cancelButton->setEnabled(enable); }, Qt::QueuedConnection);
}

void CDownloadProgress::showError(const QString& caption, const QString& text)
{
    QMetaObject::invokeMethod(
        this,
        [this, caption, text] {
            QMessageBox(QMessageBox::Critical, caption, text, QMessageBox::Ok, this).exec();
        },
        Qt::BlockingQueuedConnection);
}

} // namespace wizard
