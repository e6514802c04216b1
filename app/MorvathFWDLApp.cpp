#include "app/MorvathFWDLApp.h"

#include "binding/AppContext.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <platform/LostOutput.h>
#include <platform/Messages.h>
#include <platform/NamedLock.h>
#include <platform/System.h>
#include <start/ProgramStart.h>
#include <transfer/CommandLineSend.h>
#include <transfer/SendCore.h>
#include <wizard/Wizard.h>

#ifndef PRNFLASH_VERSION
#error "PRNFLASH_VERSION must be set by the build"
#endif

namespace {

constexpr const char* kUsage
    = "usage: prnflash [--package DIR] /u PRINTER-NAME [WINDOW-CLASS WINDOW-TITLE]\n"
      "       prnflash [--package DIR] /n ADDRESS[/COMMUNITY] [WINDOW-CLASS WINDOW-TITLE]\n"
      "       prnflash [--package DIR]\n"
      "       prnflash --help | --version\n";

constexpr const char* kHelp
    = "Sends the firmware package described by prnflash.cfg to one printer; without\n"
      "a switch, starts the update wizard.\n"
      "\n"
      "  --package DIR        the firmware package (prnflash.cfg and the firmware files)\n"
      "                       is in DIR (default: the program's own folder)\n"
      "  /u PRINTER-NAME      to the USB printer of that name\n"
      "  /n ADDRESS[/COMMUNITY]\n"
      "                       to the network printer at ADDRESS (raw port 9100); the\n"
      "                       status is read with COMMUNITY (default: the build's)\n"
      "  WINDOW-CLASS WINDOW-TITLE\n"
      "                       post progress messages (number 1025) to that window\n"
      "\n"
      "Progress is shown on stderr: a bar on a terminal, one line per file otherwise,\n"
      "and one line with the outcome.\n"
      "\n"
      "Exit status: 0 sent, 255 (-1) cannot connect, 254 (-2) printer not ready,\n"
      "253 (-3) firmware file, or no prnflash.cfg in the package folder (nothing is\n"
      "sent to the printer), 252 (-4) the printer did not take the data,\n"
      "251 (-5) another update of this printer family runs, 1 nothing sent.\n";

constexpr char kProgramName[] = "prnflash";

bool envSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Qt ends the process with abort() when it cannot reach the display it was
// told to use; the wizard ends with a message and exit code 1 instead.
void displayFailureHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtFatalMsg)
        return;
    std::fprintf(stderr,
                 "prnflash: the wizard cannot open the display (%s); use /n or /u for an update without "
                 "a window (see --help)\n",
                 message.section(QLatin1Char('\n'), 0, 0).toLocal8Bit().constData());
    std::_Exit(kResultWizard);
}

void printUsage(const QString& reason)
{
    std::fprintf(stderr, "prnflash: %s\n%s", reason.toLocal8Bit().constData(), kUsage);
}

} // namespace

CMorvathFWDLApp::CMorvathFWDLApp(QStringList args, QString packageDir)
    : m_args(std::move(args))
    , m_packageDir(std::move(packageDir))
{
}

CMorvathFWDLApp::~CMorvathFWDLApp() = default;

QString CMorvathFWDLApp::InstanceName() const
{
    return FamilyInstanceName(*this);
}

void CMorvathFWDLApp::LocatePackage()
{
    start::locatePackage(*this, m_packageDir);
}

QString CMorvathFWDLApp::MissingPackage() const
{
    return start::missingPackage(*this);
}

bool CMorvathFWDLApp::InitInstance()
{
    m_iDownload_Result = kResultWizard;
    LocatePackage();

    // One instance per printer family on the machine: the lock and the
    // wake-up message share the name.
    const uint32_t wakeUpMessage = platform::registerWindowMessage(InstanceName().toStdString());
    const auto lock = start::takeInstanceLock(kProgramName, *this, m_hInstanceMutex);
    if (lock != platform::NamedLock::Result::Acquired) {
        if (lock == platform::NamedLock::Result::AlreadyHeld)
            platform::broadcastMessage(wakeUpMessage, 0, 0);
        m_iDownload_Result = kResultOtherInstance;
        return false;
    }

    ReadOptionalSettings();
    if (m_args.isEmpty())
        RunWizardMode();
    else
        RunCommandLineMode();
    m_hInstanceMutex.reset();

    platform::debugOutput("FWDL: InitInstance return: m_iDownload_Result = "
                          + std::to_string(m_iDownload_Result));
    return true;
}

CMorvathFWDLApp::LibraryBinding::LibraryBinding(BoundLibraries& libraries)
    : m_libraries(libraries)
{
    m_libraries.Bind();
}

CMorvathFWDLApp::LibraryBinding::~LibraryBinding()
{
    m_libraries.Unbind();
}

std::unique_ptr<QApplication> CMorvathFWDLApp::OpenDisplay()
{
    if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY") && !envSet("QT_QPA_PLATFORM")) {
        std::fputs(
            "prnflash: the wizard needs a display (neither DISPLAY nor WAYLAND_DISPLAY is set); use /n "
            "or /u for an update without a window (see --help)\n",
            stderr);
        return nullptr;
    }
    m_qtArgv[0] = const_cast<char*>(kProgramName);
    const QtMessageHandler previous = qInstallMessageHandler(displayFailureHandler);
    auto gui = std::make_unique<QApplication>(m_qtArgc, m_qtArgv);
    qInstallMessageHandler(previous);
    return gui;
}

void CMorvathFWDLApp::RunWizardMode()
{
    // The wizard runs on without a package (its first page lists no file and
    // offers no Next); the line says where it looked.
    if (const QString missing = MissingPackage(); !missing.isEmpty())
        std::fprintf(stderr, "prnflash: %s\n", missing.toLocal8Bit().constData());
    // The display connection, the sheet and the pages exist only in this
    // mode, so the command line needs no display.
    const std::unique_ptr<QApplication> gui = OpenDisplay();
    if (!gui)
        return;
    // Each goes in the reverse order: the wizard (whose list pages may still
    // have a worker inside a library call, and join it), then the libraries,
    // then the display connection.
    const LibraryBinding libraries(m_libraries);
    wizard::Wizard wizard(*this, m_libraries.functions());
    // Without the message window a second start is still refused; it only
    // cannot wake this one.
    if (!wizard.ListenForInstanceMessage(InstanceName()))
        std::fprintf(stderr, "prnflash: cannot open the window for the instance message %s\n",
                     InstanceName().toLocal8Bit().constData());
    wizard.DoModal();
}

void CMorvathFWDLApp::RunCommandLineMode()
{
    const LibraryBinding libraries(m_libraries);
    RunCommandLine();
}

void CMorvathFWDLApp::RunCommandLine()
{
    if (m_args.size() != 2 && m_args.size() != 4) {
        printUsage(QStringLiteral("expected a switch and a target, optionally followed by a window class and "
                                  "title; got %1 argument(s)")
                       .arg(m_args.size()));
        return;
    }

    ProgressPoster poster(m_args.size() == 4
                              ? platform::findWindow(m_args[2].toStdString(), m_args[3].toStdString())
                              : NotifyWindow());
    poster.post(FWDL_MSG_START, 0);
    const bool usb = m_args[0] == QStringLiteral("/u");
    if (!usb && m_args[0] != QStringLiteral("/n")) {
        printUsage(
            QStringLiteral("unknown switch \"%1\" (switches are /n and /u, case-sensitive)").arg(m_args[0]));
        return;
    }

    // Without a package nothing can be sent: say so before the printer is
    // asked anything.
    if (const QString missing = MissingPackage(); !missing.isEmpty()) {
        std::fprintf(stderr, "prnflash: %s\n", missing.toLocal8Bit().constData());
        const SendReport file = ReportOf(SendFailure::File);
        poster.post(file.wParam, file.lParam);
        m_iDownload_Result = file.result;
        return;
    }

    const AppContext context { *this, m_libraries.functions() };
    const TerminalOutput::Style style
        = platform::isTerminal(stderr) ? TerminalOutput::Style::Bar : TerminalOutput::Style::Lines;
    TerminalOutput terminal(stderr, style, *this);
    const CommandLineReport report { poster, &terminal };
    m_iDownload_Result
        = usb ? SendFirmwareUsb(context, m_args[1], report) : SendFirmwareNet(context, m_args[1], report);
}

int CMorvathFWDLApp::ExitInstance()
{
    platform::debugOutput("FWDL: ExitInstance return: m_iDownload_Result = "
                          + std::to_string(m_iDownload_Result));
    return m_iDownload_Result;
}

PrnflashCommandLine ParsePrnflashOptions(QStringList args)
{
    PrnflashCommandLine line;
    const QString option = QStringLiteral("--package");
    const QString withValue = option + QLatin1Char('=');
    // Options come only before the switch: after it every argument is the
    // target or the window, whatever it looks like.
    while (!args.isEmpty() && (args.front() == option || args.front().startsWith(withValue))) {
        const QString arg = args.takeFirst();
        QString dir;
        if (arg == option) {
            if (args.isEmpty()) {
                line.error = QStringLiteral("--package needs a folder");
                return line;
            }
            dir = args.takeFirst();
        } else {
            dir = arg.mid(withValue.size());
        }
        if (dir.isEmpty()) {
            line.error = QStringLiteral("--package needs a folder");
            return line;
        }
        if (!line.packageDir.isEmpty()) {
            line.error = QStringLiteral("--package given more than once");
            return line;
        }
        line.packageDir = start::packageFolder(dir);
    }
    line.args = std::move(args);
    return line;
}

int RunPrnflash(int argc, char** argv)
{
    // A closed terminal or pipe never ends a transfer half-way: writes to it
    // fail quietly and the send goes on to its end.
    platform::surviveLostOutput();
    QStringList all;
    for (int i = 1; i < argc; ++i)
        all.append(QString::fromLocal8Bit(argv[i]));
    PrnflashCommandLine line = ParsePrnflashOptions(std::move(all));
    if (!line.error.isEmpty()) {
        printUsage(line.error);
        return kResultWizard;
    }
    QStringList& args = line.args;
    // Asking for help needs no configuration, lock or printer.
    if (args.size() == 1 && (args[0] == QStringLiteral("--help") || args[0] == QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == QStringLiteral("--version")) {
        std::printf("prnflash %s\n", PRNFLASH_VERSION);
        return 0;
    }
    CMorvathFWDLApp app(std::move(args), std::move(line.packageDir));
    app.InitInstance();
    return app.ExitInstance();
}
