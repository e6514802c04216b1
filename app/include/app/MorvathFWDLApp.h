// The application object: start-up, single-instance rule, library binding,
// command-line dispatch and the exit code.
#pragma once

#include "config/AppSettings.h"
#include "config/BoundLibraries.h"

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
    // `args` are the arguments after the program name.
    explicit CMorvathFWDLApp(QStringList args);
    ~CMorvathFWDLApp() override;

    // All of the program's work; false when the program must end at once
    // (another instance runs).
    bool InitInstance();
    // Returns the exit code.
    int ExitInstance();

    int m_iDownload_Result = kResultWizard;

    // "XX_FWDL_%04X_%04X" for the configured VID and PID.
    QString InstanceName() const;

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
    // What Qt is given as the command line: the program's name only.
    int m_qtArgc = 1;
    char* m_qtArgv[2] = {};
    std::unique_ptr<platform::NamedLock> m_hInstanceMutex;
    BoundLibraries m_libraries;
};

// Runs the program and returns its exit code.
int RunPrnflash(int argc, char** argv);
