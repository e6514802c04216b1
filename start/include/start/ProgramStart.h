// The start shared by every program that updates printers of the family
// (prnflash and prnfleet): the firmware package's folder, its settings and
// the family's instance lock.
#pragma once

#include "config/AppSettings.h"

#include <QString>
#include <memory>
#include <platform/NamedLock.h>

namespace start {

// The folder `given` names (empty: the program's own folder), absolute and
// without "." or ".." steps, doubled or trailing '/': "pkg", "pkg/" and
// "./pkg//" are one folder. The root stays "/". Empty only when the program's
// own folder cannot be found.
QString packageFolder(const QString& given);

// Points the settings at the package in `given` (as packageFolder reads it):
// m_szModuleDir without a trailing '/' (the root as ""), m_szConfigPath its
// prnflash.cfg; then reads the [General] settings from there.
void locatePackage(AppSettings& settings, const QString& given);

// Empty when the settings' prnflash.cfg is a readable file; else one line
// saying which file was looked for and how to name another folder.
QString missingPackage(const AppSettings& settings);

// Takes the family's instance lock (FamilyInstanceName) for the whole
// machine. `program` starts every line it writes on stderr: the per-user
// fallback (also in the debug output), and why the lock was not taken
// (another update of the family runs, or the lock cannot be had). On
// Acquired `out` holds the lock.
platform::NamedLock::Result takeInstanceLock(const char* program, const AppSettings& settings,
                                             std::unique_ptr<platform::NamedLock>& out);

} // namespace start
