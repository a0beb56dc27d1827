/*
 * Finds the settings file path from the command line. Switches are skipped, the first plain
 * argument names the directory, and the file takes the executable's stem plus ".ini".
 */
#include "core/IniPath.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

bool IsSwitchArgument(const std::string& argument)
{
    if (!argument.empty() && argument[0] == '-')
        return true;
    std::string lower = argument;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "/startup";
}

std::string ComputeIniPath(const std::vector<std::string>& arguments, const std::string& executablePath,
                           const std::string& currentDirectory)
{
    const fs::path executable = fs::path(executablePath).lexically_normal();
    const std::string fileName = executable.stem().string() + ".ini";
    for (const std::string& argument : arguments)
    {
        if (IsSwitchArgument(argument))
            continue;
        fs::path directory(argument);
        if (directory.is_relative())
            directory = fs::path(currentDirectory) / directory;
        // Only the first plain argument counts. For example, "conf" with current directory
        // "/opt/a" and executable "/usr/bin/agent.bin" gives "/opt/a/conf/agent.ini".
        return (directory.lexically_normal() / fileName).string();
    }
    return (executable.parent_path() / fileName).string();
}
