// The application object: start-up, single-instance rule, library binding,
// command-line dispatch and the exit code.
#pragma once

#include "binding/BoundLibraries.h"
#include "config/AppSettings.h"

#include <QStringList>
#include <memory>

class QApplication;

namespace platform {
class NamedLock;
}

// Result codes held in m_iDownload_Result (the process exit code).
enum DownloadResult {
    kResultWizard = 1,
    kResultDone = 0,
    kResultConnect = -1,
    kResultNotReady = -2,
    kResultFile = -3,
    kResultWrite = -4,
    kResultOtherInstance = -5,
};

class CMorvathFWDLApp : public AppSettings
{
public:
    // `args` are the arguments after the program name and the options before
    // them; `packageDir` is the folder of the firmware package, empty for the
    // program's own folder.
    explicit CMorvathFWDLApp(QStringList args, QString packageDir = {});
    ~CMorvathFWDLApp() override;

    // All of the program's work; false when the program must end at once
    // (another instance runs).
    bool InitInstance();
    // Returns the exit code.
    int ExitInstance();

    int m_iDownload_Result = kResultWizard;

    // "XX_FWDL_%04X_%04X" for the configured VID and PID.
    QString InstanceName() const;

    // Points the package folder and prnflash.cfg at the chosen folder and
    // reads the [General] settings from there.
    void LocatePackage();
    // Empty when prnflash.cfg is a readable file; else one line saying which
    // file was looked for and how to name another folder.
    QString MissingPackage() const;

private:
    // The libraries are bound while it lives.
    class LibraryBinding
    {
    public:
        explicit LibraryBinding(BoundLibraries& libraries);
        ~LibraryBinding();
        LibraryBinding(const LibraryBinding&) = delete;
        LibraryBinding& operator=(const LibraryBinding&) = delete;

    private:
        BoundLibraries& m_libraries;
    };

    // The application's display connection; null (and a message on stderr)
    // when no display can be had.
    std::unique_ptr<QApplication> OpenDisplay();
    // Runs the wizard with the libraries bound.
    void RunWizardMode();
    // Runs the command-line send with the libraries bound.
    void RunCommandLineMode();
    void RunCommandLine();

    QStringList m_args;
    QString m_packageDir;
    // What Qt is given as the command line: the program's name only.
    int m_qtArgc = 1;
    char* m_qtArgv[2] = {};
    std::unique_ptr<platform::NamedLock> m_hInstanceMutex;
    BoundLibraries m_libraries;
};

// The command line with the options that come before the switch taken off.
struct PrnflashCommandLine
{
    QString packageDir; // --package DIR or --package=DIR, made absolute; empty when not given
    QStringList args; // what follows the options
    QString error; // a usage error, empty when none
};
PrnflashCommandLine ParsePrnflashOptions(QStringList args);

// Runs the program and returns its exit code.
int RunPrnflash(int argc, char** argv);
