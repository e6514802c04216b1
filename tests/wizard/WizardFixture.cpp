/*
 * Builds a firmware package on disk, reads it into settings and assembles the wizard on them.
 * Tests write the package first, then construct Wizard on its path, then call start(). The message
 * box helper works apart from this, by polling from a timer.
 */
#include "WizardFixture.h"

#include <QApplication>
#include <QFile>

namespace wiztest {

PackageFolder::PackageFolder()
    : m_path(m_dir.path())
{
}

void PackageFolder::writeRaw(const QString& name, const QByteArray& data) const
{
    QFile f(m_path + QLatin1Char('/') + name);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

// Existing files are overwritten, but files from an earlier call that are not listed again stay in
// the folder.
void PackageFolder::write(const QList<FwFile>& files, int netDownload, int language,
                          const QString& extraGeneral)
{
    // The first of two equal keys counts: the extra lines come first.
    QString cfg = QStringLiteral("[General]\n%4\nEncoding=0\nModelName=Quillar MX-5100\nVID=2F1A\nPID=0051\n"
                                 "NetDownload=%1\nLanguage=%2\nFwCount=%3\n")
                      .arg(netDownload)
                      .arg(language)
                      .arg(files.size())
                      .arg(extraGeneral);
    for (int i = 0; i < files.size(); ++i) {
        const FwFile& f = files[i];
        cfg += QStringLiteral("[Fw%1]\nFileName=%2\nReleaseDate=2026-11-%3\nContent=GeneralFW\n")
                   .arg(i)
                   .arg(f.name)
                   .arg(10 + i);
        // The day is 10 plus the index, so file 0 gets 2026-11-10 and dates stay real up to index
        // 20.
        if (f.declaredSize != 0)
            cfg += QStringLiteral("FileSize=%1\n").arg(f.declaredSize);
        // Zero bytes still creates an empty file; only a negative count leaves it absent.
        if (f.bytes >= 0)
            writeRaw(f.name, QByteArray(f.bytes, 'x'));
    }
    writeRaw(QStringLiteral("prnflash.cfg"), cfg.toUtf8());
}

std::unique_ptr<AppSettings> ReadSettings(const QString& folder)
{
    auto settings = std::make_unique<AppSettings>();
    // Both paths must be set before the readers run.
    settings->m_szModuleDir = folder;
    settings->m_szConfigPath = folder + QStringLiteral("/prnflash.cfg");
    settings->ReadGeneralSettings();
    settings->ReadOptionalSettings();
    return settings;
}

Wizard::Wizard(const QString& folder)
    : m_settings(ReadSettings(folder))
{
    m_sheet
        = std::make_unique<wizard::CMyPropSheet>(*m_settings, m_bound, QStringLiteral("Firmware Upgrader"));
    m_language = std::make_unique<wizard::CLanguageSel>(*m_sheet);
    m_port = std::make_unique<wizard::CPortSelection>(*m_sheet);
    m_network = std::make_unique<wizard::CStandInListPage>(*m_sheet, wizard::kPortNetwork);
    m_usb = std::make_unique<wizard::CStandInListPage>(*m_sheet, wizard::kPortUsb);
    m_sheet->AddPages(m_language.get(), m_port.get(), m_network.get(), m_usb.get());
}

Wizard::~Wizard()
{
    // Left to themselves, the members would go in reverse order, pages before sheet. Here the
    // sheet goes while its pages still exist.
    m_sheet.reset();
    m_language.reset();
    m_port.reset();
    m_network.reset();
    m_usb.reset();
}

void Wizard::start()
{
    m_sheet->Start();
}

MessageBoxAnswerer::MessageBoxAnswerer(QMessageBox::StandardButton button)
    : m_button(button)
{
    // A modal box blocks its caller but runs an event loop, which fires this timer. The answerer
    // must therefore exist before the box opens.
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
    m_timer.start();
}

void MessageBoxAnswerer::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || m_answered)
        return;
    m_answered = true;
    m_timer.stop();
    m_title = box->windowTitle();
    m_text = box->text();
    if (QAbstractButton* b = box->button(m_button))
        b->click();
    else
        box->reject();
}

} // namespace wiztest
