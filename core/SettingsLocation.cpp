/*
 * Picks where the settings file and its journal live: beside the given default unless that
 * directory holds system executables or cannot be written, otherwise under the user's XDG
 * configuration and state directories. Choosing is split from the process environment and the file
 * system through the lookup and probe arguments, while the Locate functions bind the real ones and
 * create any relocated directory owner-only. It also puts into words why a settings file cannot be
 * saved.
 */
#include "core/SettingsLocation.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
constexpr const char* kXdgConfigHome = "XDG_CONFIG_HOME";
constexpr const char* kHome = "HOME";
constexpr const char* kDefaultConfigFolder = ".config";
constexpr const char* kXdgStateHome = "XDG_STATE_HOME";
constexpr const char* kDefaultStateFolder = ".local/state";
constexpr const char* kJournalSuffix = ".journal.sqlite";

// Where package managers and `make install` put executables. Settings never go
// there, even when the process runs as root and could write.
constexpr const char* kSystemExecutableDirectories[] = {
    "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/bin", "/sbin", "/usr/games",
};

// Normalising lets "/usr//bin" and "/usr/local/../bin" match; a trailing slash survives as
// "/usr/bin/", hence the second comparison.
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

// With HOME=/home/op and no XDG_CONFIG_HOME, "/usr/bin/agent.ini" becomes
// "/home/op/.config/agent/agent.ini"; with no usable directory in the environment the default
// stays, even when unwritable.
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
    // Creating or renaming a file needs both write and search permission on the directory.
    return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

bool CreateSettingsDirectory(const std::string& iniPath, std::string& error)
{
    const fs::path directory = fs::path(iniPath).parent_path();
    std::error_code code;
    // An empty parent is the current directory, which already exists.
    if (directory.empty() || fs::is_directory(directory, code))
        return true;
    // The parents (~/.config) keep the usual permissions; only our own folder
    // is closed to other users.
    if (!fs::create_directories(directory, code) && code)
    {
        error = "cannot create " + directory.string() + ": " + code.message();
        return false;
    }
    // Only the last component becomes 0700.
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
    // The outcome goes back through `problem`; the chosen path is returned even when its directory
    // could not be made.
    if (chosen != defaultIniPath)
        CreateSettingsDirectory(chosen, problem);
    return chosen;
}

bool IsReadOnlyFile(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return false;
    // No write bit at all counts as read-only even for root, whose open would succeed.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return true;
    // The open answers for this process's own file-system identity; nothing is written.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0)
        return true;
    ::close(probe);
    return false;
}

std::string SettingsSaveProblem(const std::string& iniPath)
{
    const fs::path directory = fs::path(iniPath).parent_path();
    // A bare file name is shown as being in ".".
    const std::string shown = directory.empty() ? std::string(".") : directory.string();
    std::error_code error;
    if (!fs::is_directory(directory.empty() ? fs::path(".") : directory, error))
        return "directory " + shown + " does not exist";
    if (!IsWritableDirectory(shown))
        return "directory " + shown + " is not writable";
    if (IsReadOnlyFile(iniPath))
        return "the file is read-only";
    return {};
}

// "/home/op/.config/agent/agent.ini" with no XDG_STATE_HOME gives
// "/home/op/.local/state/agent/agent.journal.sqlite"; "/opt/agent/agent.ini" gives
// "/opt/agent/agent.journal.sqlite".
std::string ChooseJournalFile(const std::string& iniPath, const EnvironmentLookup& environment)
{
    const fs::path ini(iniPath);
    const std::string name = ini.stem().string() + kJournalSuffix;
    const fs::path config = UserConfigDirectory(environment);
    // True only for the directory that ChooseSettingsFile relocates to, the configuration
    // directory plus the file's stem.
    const bool inUserConfig =
        !config.empty() && ini.parent_path().lexically_normal() == (config.lexically_normal() / ini.stem());
    if (!inUserConfig)
        return (ini.parent_path() / name).string();
    fs::path state(environment(kXdgStateHome));
    if (!state.is_absolute())
    {
        const fs::path home(environment(kHome));
        // Without an absolute home the journal falls back beside the settings file.
        if (!home.is_absolute())
            return (ini.parent_path() / name).string();
        state = home / kDefaultStateFolder;
    }
    return (state.lexically_normal() / ini.stem() / name).string();
}

std::string JournalFileFor(const std::string& iniPath)
{
    return ChooseJournalFile(iniPath, ProcessEnvironment);
}

std::string LocateJournalFile(const std::string& iniPath, std::string& problem)
{
    problem.clear();
    const std::string chosen = ChooseJournalFile(iniPath, ProcessEnvironment);
    // A journal beside the settings file shares its directory, so nothing needs creating.
    if (fs::path(chosen).parent_path() != fs::path(iniPath).parent_path())
        CreateSettingsDirectory(chosen, problem);
    return chosen;
}
