// A package folder (prnflash.cfg and firmware files) and the wizard built on
// it as the program builds it: the sheet, then the language page, the port
// page and the two list pages, added in that order.
#pragma once

#include "StandInPages.h"

#include <LanguageSel.h>
#include <MyPropSheet.h>
#include <PortSelection.h>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <memory>

namespace wiztest {

struct FwFile
{
    QString name;
    int bytes = 0; // -1: the file is not written
    int declaredSize = 0; // FileSize in the section (0: look at the file)
};

class PackageFolder
{
public:
    PackageFolder();
    const QString& path() const { return m_path; }
    // Writes prnflash.cfg with [General] and one [Fw<n>] per file, and the
    // files themselves. `extraGeneral` lines come first in [General]
    // and so win over the fixture's own values.
    void write(const QList<FwFile>& files, int netDownload = 1, int language = 0,
               const QString& extraGeneral = {});
    void writeRaw(const QString& name, const QByteArray& data) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// The settings read from a package folder as the program reads them.
std::unique_ptr<AppSettings> ReadSettings(const QString& folder);

class Wizard
{
public:
    explicit Wizard(const QString& folder);
    ~Wizard();

    AppSettings& settings() { return *m_settings; }
    wizard::CMyPropSheet& sheet() { return *m_sheet; }
    wizard::CLanguageSel& language() { return *m_language; }
    wizard::CPortSelection& port() { return *m_port; }
    wizard::CStandInListPage& network() { return *m_network; }
    wizard::CStandInListPage& usb() { return *m_usb; }

    // Shows the sheet (not modal) with page 0 active, as DoModal starts it.
    void start();
    template<class T> T* find(const char* name) { return m_sheet->findChild<T*>(QLatin1String(name)); }
    QAbstractButton* button(const char* name) { return find<QAbstractButton>(name); }

private:
    std::unique_ptr<AppSettings> m_settings;
    BoundFunctions m_bound;
    std::unique_ptr<wizard::CMyPropSheet> m_sheet;
    std::unique_ptr<wizard::CLanguageSel> m_language;
    std::unique_ptr<wizard::CPortSelection> m_port;
    std::unique_ptr<wizard::CStandInListPage> m_network;
    std::unique_ptr<wizard::CStandInListPage> m_usb;
};

// Answers the next modal message box: clicks `button` once one shows, and
// keeps its title and text for the test to check.
class MessageBoxAnswerer : public QObject
{
public:
    explicit MessageBoxAnswerer(QMessageBox::StandardButton button);
    bool answered() const { return m_answered; }
    const QString& title() const { return m_title; }
    const QString& text() const { return m_text; }

private:
    void poll();
    QMessageBox::StandardButton m_button;
    QTimer m_timer;
    bool m_answered = false;
    QString m_title;
    QString m_text;
};

} // namespace wiztest
