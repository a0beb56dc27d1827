#pragma once

#include <string>
#include <vector>

// True for a command-line switch: anything beginning with "-", and "/startup"
// in any letter case (what the start-at-logon entry passes). Every other
// argument, absolute paths included, is plain.
bool IsSwitchArgument(const std::string& argument);

// The settings file's full path: "<directory>/<application name>.ini", where the
// application name is the executable's file name without extension and the
// directory is the first plain argument (joined to `currentDirectory` when
// relative) or else the executable's own directory.
std::string ComputeIniPath(const std::vector<std::string>& arguments, const std::string& executablePath,
                           const std::string& currentDirectory);
