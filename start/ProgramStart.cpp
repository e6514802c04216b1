#include "start/ProgramStart.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <platform/System.h>
#include <string>

namespace start {

QString packageFolder(const QString& given)
{
    // The libraries are still loaded from the program's folder: only the
    // configuration and the firmware files move with the package.
    const QString folder = given.isEmpty() ? QString::fromStdString(platform::moduleDir()) : given;
    if (folder.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

void locatePackage(AppSettings& settings, const QString& given)
{
    QString folder = packageFolder(given);
    // Every file of the package is named folder + '/' + name.
    if (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    settings.m_szModuleDir = folder;
    settings.m_szConfigPath = folder + QStringLiteral("/prnflash.cfg");
    settings.ReadGeneralSettings();
}

QString missingPackage(const AppSettings& settings)
{
    // A missing file reads as one without keys: no files and no state granted,
    // which would surface only as "not ready" after asking the printer.
    const QFileInfo info(settings.m_szConfigPath);
    if (!info.exists())
        return QStringLiteral("no firmware package: %1 not found (use --package DIR)")
            .arg(settings.m_szConfigPath);
    if (!info.isFile() || !info.isReadable())
        return QStringLiteral("no firmware package: %1 is not a readable file (use --package DIR)")
            .arg(settings.m_szConfigPath);
    return {};
}

platform::NamedLock::Result takeInstanceLock(const char* program, const AppSettings& settings,
                                             std::unique_ptr<platform::NamedLock>& out)
{
    // One update of a family at a time on the machine, whoever runs it.
    const std::string name = FamilyInstanceName(settings).toStdString();
    bool perUser = false;
    const auto result = platform::NamedLock::tryAcquireMachineWide(name, out, perUser);
    if (perUser) {
        const std::string note = std::string(program)
            + ": /run/lock/prnflash does not exist and cannot be made; the instance lock " + name
            + " is this user's only (another user's update of this family is not excluded)";
        std::fprintf(stderr, "%s\n", note.c_str());
        platform::debugOutput(note);
    }
    if (result == platform::NamedLock::Result::AlreadyHeld)
        std::fprintf(stderr, "%s: another update of this printer family (%s) is running\n", program,
                     name.c_str());
    else if (result != platform::NamedLock::Result::Acquired)
        std::fprintf(stderr, "%s: cannot take the instance lock %s; not started\n", program, name.c_str());
    return result;
}

} // namespace start
