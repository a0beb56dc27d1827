#pragma once

#include <QString>

// Start at logon through a desktop autostart entry: the file
// $XDG_CONFIG_HOME/autostart/<application name>.desktop (~/.config when
// XDG_CONFIG_HOME is unset or not absolute). The entry starts this executable,
// quoted, with "/startup", plus the settings directory when this run was given
// one, so the agent started at logon reads the same settings file.

QString StartupEntryPath(const QString& applicationName);

// True exactly while such an entry exists as a file, whatever it holds (an
// entry left by a copy of the agent in another directory counts too).
bool IsStartupRegistered(const QString& applicationName);

// Writes the entry; false when the file cannot be written (nothing else happens).
bool RegisterStartup(const QString& applicationName, const QString& executablePath,
                     const QString& settingsDirectory);

// Removes the entry; false when it is still there afterwards.
bool UnregisterStartup(const QString& applicationName);

// The entry's Exec value: each argument quoted and escaped by the desktop entry
// rules (quoting first, then the escapes of string values); `settingsDirectory`
// may be empty.
QString StartupExecValue(const QString& executablePath, const QString& settingsDirectory);
