#pragma once

#include <string>
#include <vector>

#include "shell/CommandLine.h"

// The window, tray and dialogs live in a module of their own that is loaded
// only when the agent starts with a window, so that a headless agent never
// maps the widget and GUI libraries (several megabytes of resident memory).

// The module's file name and the entry point it exports.
inline const char* const kDesktopModuleFile = "kemvar-desktop.so";
inline const char* const kDesktopEntryName = "KemvarRunDesktop";

// The module's entry: runs the agent with its window until it quits and
// returns the process's exit status.
using DesktopEntry = int (*)(int argc, char** argv, const CommandLine& line);

// Where the module is looked for, in order: beside the executable (a build
// tree), then in the directory it is installed to, given relative to the
// executable's (empty when the build names none). Nothing without the
// executable's path.
std::vector<std::string> DesktopModuleCandidates(const std::string& executablePath,
                                                 const std::string& installedRelativeDirectory);

// Loads the module and returns its entry, or null with `error` saying what
// was tried and why each failed.
DesktopEntry LoadDesktopModule(std::string& error);
