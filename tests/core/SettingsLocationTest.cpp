/*
 * Tests how the settings file and the journal are placed and how their folders are made.
 * ChooseSettingsFile and ChooseJournalFile get the writability probe and the environment as
 * lambdas, so table cases check their decisions without touching the disk. IsWritableDirectory,
 * LocateSettingsFile, CreateSettingsDirectory and LocateJournalFile run against real directories
 * inside a TempDirectory. ScopedEnvironment sets variables for one test and undoes them. The probe
 * test forks an unprivileged child when the suite runs as root.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/SettingsLocation.h"

namespace fs = std::filesystem;

namespace
{
// User and group id the forked child switches to, so that root's right to write anywhere no longer
// applies.
constexpr uid_t kNobody = 65534;

// A fresh directory under the system temp folder that every user may enter,
// removed with everything in it at the end of the test.
class TempDirectory
{
public:
    // mkdtemp rewrites the XXXXXX in the buffer in place. If it fails, m_path stays empty and the
    // throwing permissions call raises filesystem_error, which fails the test.
    TempDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "kemvar-settings-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
        // Mode 0711: others may pass through but not list, which is enough for the unprivileged
        // child to reach the subdirectories made inside.
        fs::permissions(m_path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // Gives the owner every right on each entry first, so read-only subdirectories can be emptied.
    // The error_code overloads keep the destructor from throwing.
    ~TempDirectory()
    {
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(m_path, error))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(m_path, error);
    }
    // Copying would remove the same directory twice.
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// The mode is set after creation because the mode create_directories uses is narrowed by the
// umask. Returning the path lets callers name and create a directory in one expression.
fs::path MakeDirectory(const fs::path& path, fs::perms perms)
{
    fs::create_directories(path);
    fs::permissions(path, perms);
    return path;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment
{
public:
    // The previous value is read before setenv overwrites it. An unset variable leaves m_old
    // empty.
    ScopedEnvironment(const char* name, const std::string& value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        // A variable that was unset is removed again rather than set to an empty string.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object. Every caller passes a string
    // literal.
    const char* m_name;
    std::optional<std::string> m_old;
};
}

// Each case fixes the default path, whether a directory argument was given, what the probe answers
// and which variables exist, then checks the chosen path.
TEST(SettingsLocation, MovesToTheUserConfigurationOnlyWhenTheExecutableDirectoryIsUnusable)
{
    struct Case
    {
        const char* reason;
        std::string defaultPath;
        bool directoryGiven;
        bool writable;
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    const std::map<std::string, std::string> homeOnly = {{"HOME", "/home/op"}};
    const std::map<std::string, std::string> withXdg = {{"HOME", "/home/op"}, {"XDG_CONFIG_HOME", "/srv/cfg"}};
    const Case cases[] = {
        {"portable build: writable directory beside the executable stays",
         "/home/op/kemvar/build/shell/KemvarAgentApp.ini", false, true, withXdg,
         "/home/op/kemvar/build/shell/KemvarAgentApp.ini"},
        {"installed copy falls back to XDG_CONFIG_HOME", "/opt/kemvar/KemvarAgentApp.ini", false, false, withXdg,
         "/srv/cfg/KemvarAgentApp/KemvarAgentApp.ini"},
        {"without XDG_CONFIG_HOME the default is ~/.config", "/opt/kemvar/KemvarAgentApp.ini", false, false,
         homeOnly, "/home/op/.config/KemvarAgentApp/KemvarAgentApp.ini"},
        {"a relative XDG_CONFIG_HOME is ignored", "/opt/kemvar/KemvarAgentApp.ini", false, false,
         {{"HOME", "/home/op"}, {"XDG_CONFIG_HOME", "cfg"}}, "/home/op/.config/KemvarAgentApp/KemvarAgentApp.ini"},
        {"/usr/bin moves even when root could write there", "/usr/bin/KemvarAgentApp.ini", false, true, homeOnly,
         "/home/op/.config/KemvarAgentApp/KemvarAgentApp.ini"},
        {"/usr/local/bin as well", "/usr/local/bin/KemvarAgentApp.ini", false, true, homeOnly,
         "/home/op/.config/KemvarAgentApp/KemvarAgentApp.ini"},
        {"other writable directories under /usr stay", "/usr/lib/kemvar/KemvarAgentApp.ini", false, true, homeOnly,
         "/usr/lib/kemvar/KemvarAgentApp.ini"},
        {"a directory argument is kept even when unwritable", "/etc/kemvar/KemvarAgentApp.ini", true, false, withXdg,
         "/etc/kemvar/KemvarAgentApp.ini"},
        {"a directory argument naming /usr/bin is still the operator's choice", "/usr/bin/KemvarAgentApp.ini", true,
         true, withXdg, "/usr/bin/KemvarAgentApp.ini"},
        {"the folder is named after the executable", "/opt/kemvar/KemvarAgentTest.ini", false, false, homeOnly,
         "/home/op/.config/KemvarAgentTest/KemvarAgentTest.ini"},
        {"no HOME and no XDG_CONFIG_HOME: nowhere better to go", "/opt/kemvar/KemvarAgentApp.ini", false, false, {},
         "/opt/kemvar/KemvarAgentApp.ini"},
    };
    // SCOPED_TRACE adds the case's reason to any failure inside this pass.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        std::string probed;
        // Records which directory was probed and answers with the case's writable flag. If probed
        // stays empty, ChooseSettingsFile never asked.
        const auto probe = [&](const std::string& directory) {
            probed = directory;
            return c.writable;
        };
        // A variable missing from the case reads as an empty string, so these cases cannot tell
        // unset from empty.
        const auto environment = [&](const char* name) {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::string() : it->second;
        };
        EXPECT_EQ(ChooseSettingsFile(c.defaultPath, c.directoryGiven, probe, environment), c.expected);
        // When a probe happened, it must have been on the default file's folder. For example,
        // /opt/kemvar/KemvarAgentApp.ini must probe /opt/kemvar.
        if (!probed.empty())
        {
            EXPECT_EQ(probed, fs::path(c.defaultPath).parent_path().string());
        }
    }
}

TEST(SettingsLocation, ProbeRefusesReadOnlyMissingAndNonDirectoryPaths)
{
    TempDirectory temp;
    // perms::all is 0777, a directory anyone may write.
    const fs::path open = MakeDirectory(temp.Path() / "open", fs::perms::all);
    const fs::path readOnly =
        MakeDirectory(temp.Path() / "read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                                    fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
    // A regular file, to show that a path which exists but is not a directory is refused.
    const fs::path file = temp.Path() / "plain-file";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // These three must fail for any user, so they run before the root check.
    EXPECT_FALSE(IsWritableDirectory((temp.Path() / "missing").string()));
    EXPECT_FALSE(IsWritableDirectory(file.string()));
    EXPECT_FALSE(IsWritableDirectory(""));

    // As an ordinary user the permission bits bind directly, so both real cases are checked in
    // this process.
    if (::geteuid() != 0)
    {
        EXPECT_TRUE(IsWritableDirectory(open.string()));
        EXPECT_FALSE(IsWritableDirectory(readOnly.string()));
        return;
    }
    // Root may write anywhere, so check the read-only case the way an operator
    // meets it: as an ordinary user, in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Child branch. It must leave with _exit so that the test framework's state in the copied
    // process never runs.
    if (child == 0)
    {
        // The group is dropped first, because after setuid the process may no longer change its
        // group. Code 10 marks a failed drop; the probe codes below only reach 0 to 3.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(10);
        // Bit 0 is set when the open directory reads as unwritable, and bit 1 when the read-only
        // one reads as writable. For example, 3 means both answers were wrong and 0 means both
        // were right.
        const int code = (IsWritableDirectory(open.string()) ? 0 : 1) | (IsWritableDirectory(readOnly.string()) ? 2 : 0);
        ::_exit(code);
    }
    int status = 0;
    // Reaps the child and checks that the status belongs to it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_NE(code, 10) << "could not become an ordinary user";
    EXPECT_EQ(code & 1, 0) << "a directory open to everyone was reported unwritable";
    EXPECT_EQ(code & 2, 0) << "a read-only directory was reported writable";
}

// With XDG_CONFIG_HOME pointing into the temp directory, a default under /usr/bin must move to a
// private folder there.
TEST(SettingsLocation, InstalledExecutableGetsAPrivateFolderInTheUserConfiguration)
{
    TempDirectory temp;
    const fs::path config = temp.Path() / "config";
    ScopedEnvironment xdg("XDG_CONFIG_HOME", config.string());

    // A non-empty starting value shows that success clears the problem text rather than leaving it
    // alone.
    std::string problem = "stale";
    const std::string path = LocateSettingsFile("/usr/bin/KemvarAgentApp.ini", false, problem);

    EXPECT_EQ(path, (config / "KemvarAgentApp" / "KemvarAgentApp.ini").string());
    EXPECT_EQ(problem, "");
    ASSERT_TRUE(fs::is_directory(config / "KemvarAgentApp"));
    // Masking with perms::all drops setuid, setgid and sticky bits, so only 0700 is compared.
    EXPECT_EQ(fs::status(config / "KemvarAgentApp").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(path)) << "the store creates the file; locating it must not";
}

TEST(SettingsLocation, ExistingFolderKeepsItsPermissionsAndFailuresAreExplained)
{
    TempDirectory temp;
    const fs::path existing = MakeDirectory(temp.Path() / "existing", fs::perms::all);
    std::string error;
    // The folder already exists, so the call succeeds and must leave its 0777 mode alone.
    EXPECT_TRUE(CreateSettingsDirectory((existing / "KemvarAgentApp.ini").string(), error));
    EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all, fs::perms::all);

    // A regular file where a directory is expected, so blocker/KemvarAgentApp cannot be created.
    const fs::path blocker = temp.Path() / "blocker";
    {
        FILE* f = std::fopen(blocker.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    const std::string beneath = (blocker / "KemvarAgentApp" / "KemvarAgentApp.ini").string();
    EXPECT_FALSE(CreateSettingsDirectory(beneath, error));
    // The message must name the directory that could not be made.
    EXPECT_NE(error.find((blocker / "KemvarAgentApp").string()), std::string::npos) << error;

    // The same failure through the start-up path: the path is still returned,
    // so the agent runs on defaults, and the reason is handed back.
    ScopedEnvironment xdg("XDG_CONFIG_HOME", blocker.string());
    std::string problem;
    // The settings path is still returned even though its folder could not be made.
    EXPECT_EQ(LocateSettingsFile("/usr/bin/KemvarAgentApp.ini", false, problem), beneath);
    EXPECT_NE(problem, "");
}

TEST(SettingsLocation, TheJournalSitsBesideTheSettingsUnlessTheyLiveInTheUserConfiguration)
{
    struct Case
    {
        const char* reason;
        std::string iniPath;
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    const std::map<std::string, std::string> homeOnly = {{"HOME", "/home/op"}};
    const std::map<std::string, std::string> withXdg = {
        {"HOME", "/home/op"}, {"XDG_CONFIG_HOME", "/srv/cfg"}, {"XDG_STATE_HOME", "/srv/state"}};
    // The journal name is the settings name with .journal.sqlite in place of .ini. Only a folder
    // named after the executable directly inside the user configuration sends it to the state
    // directory.
    const Case cases[] = {
        {"a given or portable directory keeps its journal beside the settings", "/data/kemvar/KemvarAgentApp.ini",
         homeOnly, "/data/kemvar/KemvarAgentApp.journal.sqlite"},
        {"settings in ~/.config: history goes to ~/.local/state", "/home/op/.config/KemvarAgentApp/KemvarAgentApp.ini",
         homeOnly, "/home/op/.local/state/KemvarAgentApp/KemvarAgentApp.journal.sqlite"},
        {"XDG_CONFIG_HOME and XDG_STATE_HOME are followed", "/srv/cfg/KemvarAgentApp/KemvarAgentApp.ini", withXdg,
         "/srv/state/KemvarAgentApp/KemvarAgentApp.journal.sqlite"},
        {"a relative XDG_STATE_HOME is ignored", "/home/op/.config/KemvarAgentApp/KemvarAgentApp.ini",
         {{"HOME", "/home/op"}, {"XDG_STATE_HOME", "state"}},
         "/home/op/.local/state/KemvarAgentApp/KemvarAgentApp.journal.sqlite"},
        {"another folder under ~/.config is not the user configuration of the agent",
         "/home/op/.config/other/KemvarAgentApp.ini", homeOnly, "/home/op/.config/other/KemvarAgentApp.journal.sqlite"},
        {"without HOME the journal stays beside the settings", "/opt/kemvar/KemvarAgentApp.ini", {},
         "/opt/kemvar/KemvarAgentApp.journal.sqlite"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const auto environment = [&](const char* name) {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::string() : it->second;
        };
        // The same lookup as in the settings table: a missing variable is an empty string.
        EXPECT_EQ(ChooseJournalFile(c.iniPath, environment), c.expected);
    }
}

// Uses real directories under a temporary HOME, with both XDG variables pointing inside it.
TEST(SettingsLocation, TheJournalsStateFolderIsCreatedPrivateButAMissingSettingsFolderIsNot)
{
    TempDirectory home;
    ScopedEnvironment homeVariable("HOME", home.Path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (home.Path() / "cfg").string());
    ScopedEnvironment state("XDG_STATE_HOME", (home.Path() / "state").string());
    std::string problem;
    const std::string installed = (home.Path() / "cfg" / "KemvarAgentApp" / "KemvarAgentApp.ini").string();
    // The settings folder under cfg does not exist, yet the state folder for the journal must be
    // created.
    const std::string journal = LocateJournalFile(installed, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(journal, (home.Path() / "state" / "KemvarAgentApp" / "KemvarAgentApp.journal.sqlite").string());
    // Raw stat is used so the mode compares directly as the octal 0700.
    struct stat info{};
    ASSERT_EQ(::stat((home.Path() / "state" / "KemvarAgentApp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string given = (home.Path() / "missing" / "KemvarAgentApp.ini").string();
    // Settings outside the user configuration keep the journal beside them. Their missing folder
    // is not created, as the check after this line shows.
    EXPECT_EQ(LocateJournalFile(given, problem), (home.Path() / "missing" / "KemvarAgentApp.journal.sqlite").string());
    EXPECT_FALSE(fs::exists(home.Path() / "missing"));
}
