#include "app/MorvathFWDLApp.h"

#include <cstdio>
#include <platform/Messages.h>
#include <platform/NamedLock.h>
#include <platform/System.h>
#include <transfer/CommandLineSend.h>

CMorvathFWDLApp::CMorvathFWDLApp(QStringList args)
    : m_args(std::move(args))
{
}

CMorvathFWDLApp::~CMorvathFWDLApp() = default;

QString CMorvathFWDLApp::InstanceName() const
{
    // Four upper-case hexadecimal digits each; the prefix is upper case already.
    return QStringLiteral("XX_FWDL_%1_%2")
        .arg(m_wVID, 4, 16, QLatin1Char('0'))
        .arg(m_wPID, 4, 16, QLatin1Char('0'))
        .toUpper();
}

bool CMorvathFWDLApp::InitInstance()
{
    m_iDownload_Result = kResultWizard;
    m_szModuleDir = QString::fromStdString(platform::moduleDir());
    m_szConfigPath = m_szModuleDir + QStringLiteral("/prnflash.cfg");

    ReadGeneralSettings();

    // One instance per printer family: the lock and the wake-up message share the name.
    const std::string instanceName = InstanceName().toStdString();
    const uint32_t wakeUpMessage = platform::registerWindowMessage(instanceName);
    const auto lock
        = platform::NamedLock::tryAcquire(instanceName, platform::NamedLock::Scope::User, m_hInstanceMutex);
    if (lock != platform::NamedLock::Result::Acquired) {
        platform::broadcastMessage(wakeUpMessage, 0, 0);
        m_iDownload_Result = kResultOtherInstance;
        return false;
    }

    ReadOptionalSettings();
    // The wizard's sheet and pages are created only when the wizard runs, so
    // the command line needs no display.
    m_libraries.Bind();
    RunCommandLine();
    m_libraries.Unbind();
    m_hInstanceMutex.reset();

    platform::debugOutput("FWDL: InitInstance return: m_iDownload_Result = "
                          + std::to_string(m_iDownload_Result));
    return true;
}

void CMorvathFWDLApp::RunCommandLine()
{
    if (m_args.isEmpty()) {
        std::fprintf(stderr, "prnflash: the wizard is not part of this build; use /n or /u (see README)\n");
        return;
    }
    if (m_args.size() != 2 && m_args.size() != 4)
        return;

    NotifyWindow window;
    if (m_args.size() == 4) {
        window = platform::findWindow(m_args[2].toStdString(), m_args[3].toStdString());
        PostProgressMessage(window, FWDL_MSG_START, 0);
    }
    if (m_args[0] == QStringLiteral("/u"))
        m_iDownload_Result = SendFirmwareUsb(m_args[1], window);
    else if (m_args[0] == QStringLiteral("/n"))
        m_iDownload_Result = SendFirmwareNet(m_args[1], window);
}

int CMorvathFWDLApp::ExitInstance()
{
    platform::debugOutput("FWDL: ExitInstance return: m_iDownload_Result = "
                          + std::to_string(m_iDownload_Result));
    return m_iDownload_Result;
}

int RunPrnflash(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    CMorvathFWDLApp app(std::move(args));
    app.InitInstance();
    return app.ExitInstance();
}
