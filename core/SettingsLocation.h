#pragma once

#include <functional>
#include <string>

// Where the settings file lives when the agent is installed system-wide.
//
// A portable copy (run from its build tree or an unpacked folder) keeps its
// settings beside the executable. An installed copy cannot: /usr/bin is not
// the user's to write, so without a directory argument the file moves to the
// user's configuration directory, $XDG_CONFIG_HOME/KemvarAgentApp (by default
// ~/.config/KemvarAgentApp).

// Answers whether the agent may create and rewrite files in a directory.
using WritableDirectoryProbe = std::function<bool(const std::string& directory)>;
// Returns an environment variable's value, "" when it is unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;

// The settings file to use, given the path ComputeIniPath chose.
// - A directory named on the command line is always kept, as it is.
// - Otherwise the executable's directory is kept when `isWritable` says so,
//   unless it is one of the system's executable directories (/usr/bin and the
//   like), which belong to the package manager even for root.
// - Otherwise the same file name goes into $XDG_CONFIG_HOME/<application name>
//   when XDG_CONFIG_HOME is an absolute path, else into
//   $HOME/.config/<application name>; the application name is the settings
//   file's name without ".ini".
// - Without a usable XDG_CONFIG_HOME or HOME the path is kept: the agent then
//   runs on defaults, as it does with any directory it cannot write.
// Touches nothing on disk besides what the probe does.
std::string ChooseSettingsFile(const std::string& defaultIniPath, bool directoryGiven,
                               const WritableDirectoryProbe& isWritable, const EnvironmentLookup& environment);

// True when `directory` exists, is a directory and this process may create
// files in it (search and write permission for the effective user).
bool IsWritableDirectory(const std::string& directory);

// Creates the directory that holds `iniPath` when it is missing, readable and
// writable by its owner only (the file holds HWN's company password). Returns
// false with the reason in `error` when it cannot be created.
bool CreateSettingsDirectory(const std::string& iniPath, std::string& error);

// What the executable does at start: ChooseSettingsFile with the real
// directory probe and the process environment, then CreateSettingsDirectory
// when the file moved to the user's configuration directory. `problem` is
// empty, or says why that directory could not be created.
std::string LocateSettingsFile(const std::string& defaultIniPath, bool directoryGiven, std::string& problem);

// True when the file at `path` exists and is read-only: nobody has write
// permission on it (a file its owner made read-only, which binds root too, as
// Windows' read-only attribute binds administrators), or this process may not
// open it for writing.
bool IsReadOnlyFile(const std::string& path);

// Why the settings store cannot replace the file at `iniPath` (it writes a
// new file beside the old one and renames it over), or "" when it can: the
// directory is missing or not writable, or the file is read-only. The agent
// then runs on what it can read and the hosts say so once at start.
std::string SettingsSaveProblem(const std::string& iniPath);

// The message journal's file for the settings file at `iniPath`: beside it,
// unless the settings live in the user's configuration directory (an
// installed agent), where history goes by the XDG rules into
// $XDG_STATE_HOME/<application name> (when absolute), else
// $HOME/.local/state/<application name>. The name is the settings file's
// stem plus ".journal.sqlite".
std::string ChooseJournalFile(const std::string& iniPath, const EnvironmentLookup& environment);
// ChooseJournalFile with the process environment; creates nothing.
std::string JournalFileFor(const std::string& iniPath);
// What the executable does at start: ChooseJournalFile with the process
// environment, then, when the journal does not sit beside the settings file,
// creates its directory readable by its owner only (the journal holds patient
// data). A missing settings directory is left missing. `problem` is empty, or
// says why the directory could not be created.
std::string LocateJournalFile(const std::string& iniPath, std::string& problem);
