#include "core/SettingsLocation.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
constexpr const char* kXdgConfigHome = "XDG_CONFIG_HOME";
constexpr const char* kHome = "HOME";
constexpr const char* kDefaultConfigFolder = ".config";

// Where package managers and `make install` put executables. Settings never go
// there, even when the process runs as root and could write.
constexpr const char* kSystemExecutableDirectories[] = {
    "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/bin", "/sbin", "/usr/games",
};

bool IsSystemExecutableDirectory(const fs::path& directory)
{
    const fs::path normal = directory.lexically_normal();
    for (const char* system : kSystemExecutableDirectories)
    {
        if (normal == fs::path(system) || normal == fs::path(system) / "")
            return true;
    }
    return false;
}

// The user's configuration directory, or an empty path when the environment
// names none. A relative XDG_CONFIG_HOME is ignored, as the XDG rules demand.
fs::path UserConfigDirectory(const EnvironmentLookup& environment)
{
    const fs::path xdg(environment(kXdgConfigHome));
    if (xdg.is_absolute())
        return xdg;
    const fs::path home(environment(kHome));
    if (home.is_absolute())
        return home / kDefaultConfigFolder;
    return {};
}

std::string ProcessEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}
}

std::string ChooseSettingsFile(const std::string& defaultIniPath, bool directoryGiven,
                               const WritableDirectoryProbe& isWritable, const EnvironmentLookup& environment)
{
    if (directoryGiven)
        return defaultIniPath;
    const fs::path iniPath(defaultIniPath);
    const fs::path directory = iniPath.parent_path();
    if (!IsSystemExecutableDirectory(directory) && isWritable(directory.string()))
        return defaultIniPath;
    const fs::path config = UserConfigDirectory(environment);
    if (config.empty())
        return defaultIniPath;
    return (config.lexically_normal() / iniPath.stem() / iniPath.filename()).string();
}

bool IsWritableDirectory(const std::string& directory)
{
    std::error_code error;
    if (directory.empty() || !fs::is_directory(directory, error))
        return false;
    return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

bool CreateSettingsDirectory(const std::string& iniPath, std::string& error)
{
    const fs::path directory = fs::path(iniPath).parent_path();
    std::error_code code;
    if (directory.empty() || fs::is_directory(directory, code))
        return true;
    // The parents (~/.config) keep the usual permissions; only our own folder
    // is closed to other users.
    if (!fs::create_directories(directory, code) && code)
    {
        error = "cannot create " + directory.string() + ": " + code.message();
        return false;
    }
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, code);
    if (code)
    {
        error = "cannot restrict " + directory.string() + " to its owner: " + code.message();
        return false;
    }
    return true;
}

std::string LocateSettingsFile(const std::string& defaultIniPath, bool directoryGiven, std::string& problem)
{
    problem.clear();
    const std::string chosen = ChooseSettingsFile(defaultIniPath, directoryGiven, IsWritableDirectory,
                                                  ProcessEnvironment);
    if (chosen != defaultIniPath)
        CreateSettingsDirectory(chosen, problem);
    return chosen;
}
