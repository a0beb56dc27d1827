/*
 * Tests the autostart entry functions against the XDG directories that CTestSettings points at.
 * StartupEntryPath builds the entry's path from XDG_CONFIG_HOME or, failing that, HOME.
 * RegisterStartup writes a desktop entry whose Exec line comes from StartupExecValue,
 * IsStartupRegistered looks for a plain file at that path, and UnregisterStartup deletes it. Each
 * test builds its own CTestSettings, so changes to the environment are undone when the test ends.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "shell/StartupEntry.h"
#include "tests/shell/QtPrinters.h"
#include "tests/shell/TestSettings.h"

namespace
{
const QString kApplication = QStringLiteral("KemvarAgentApp");

// Gives an empty string when the file cannot be opened, so the checks that follow fail instead of
// reading a missing file.
QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
}

TEST(StartupEntry, RegisterAndUnregisterFollowTheFile)
{
    CTestSettings world;
    // CTestSettings has set XDG_CONFIG_HOME to ConfigHome, so the entry goes under it.
    const QString path = world.ConfigHome() + QStringLiteral("/autostart/KemvarAgentApp.desktop");
    EXPECT_EQ(StartupEntryPath(kApplication), path);
    EXPECT_FALSE(IsStartupRegistered(kApplication));

    // With an empty settings directory, the Exec line ends at /startup.
    ASSERT_TRUE(RegisterStartup(kApplication, QStringLiteral("/opt/kemvar/KemvarAgentApp"), QString()));
    EXPECT_TRUE(IsStartupRegistered(kApplication));
    const QString entry = ReadText(path);
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nType=Application\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=\"/opt/kemvar/KemvarAgentApp\" /startup\n")));

    ASSERT_TRUE(UnregisterStartup(kApplication));
    EXPECT_FALSE(IsStartupRegistered(kApplication));
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(StartupEntry, LivesUnderHomeWhenXdgConfigHomeIsUnsetOrRelative)
{
    CTestSettings world;
    const QString underHome = world.Home() + QStringLiteral("/.config/autostart/KemvarAgentApp.desktop");
    // CTestSettings saved XDG_CONFIG_HOME when it set it, so its destructor restores the earlier
    // value after these changes.
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(StartupEntryPath(kApplication), underHome);
    // A relative XDG_CONFIG_HOME is ignored just like an unset one, and the entry falls back to
    // HOME/.config.
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(StartupEntryPath(kApplication), underHome);
    ASSERT_TRUE(RegisterStartup(kApplication, QStringLiteral("/x/KemvarAgentApp"), QString()));
    EXPECT_TRUE(QFileInfo(underHome).isFile());
}

TEST(StartupEntry, AnyEntryFileCountsAndIsRemovedByTheToggle)
{
    CTestSettings world;
    // An entry another copy of the agent wrote, from another directory.
    const QString path = StartupEntryPath(kApplication);
    // The entry is written by hand here, so its directory has to be made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // The Exec line points somewhere else; the entry still counts, because only the file's
    // presence is checked, not what it contains.
    other.write("[Desktop Entry]\nExec=/elsewhere/KemvarAgentApp /startup\n");
    other.close();
    EXPECT_TRUE(IsStartupRegistered(kApplication));
    EXPECT_TRUE(UnregisterStartup(kApplication));
    EXPECT_FALSE(IsStartupRegistered(kApplication));
}

TEST(StartupEntry, UnwritablePlaceLeavesItUnregistered)
{
    CTestSettings world;
    // A plain file where the autostart directory should be.
    QFile blocker(world.ConfigHome() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(RegisterStartup(kApplication, QStringLiteral("/x/KemvarAgentApp"), QString()));
    EXPECT_FALSE(IsStartupRegistered(kApplication));

    // A directory in the entry's place is no entry either.
    ASSERT_TRUE(QFile::remove(blocker.fileName()));
    // mkpath makes a directory at the entry's own path.
    ASSERT_TRUE(QDir().mkpath(StartupEntryPath(kApplication)));
    EXPECT_FALSE(IsStartupRegistered(kApplication));
}

TEST(StartupEntry, ExecQuotesAndEscapesEveryArgument)
{
    struct Case
    {
        const char* reason;
        QString executable;
        QString directory;
        QString expected;
    };
    // Worked example: in the path /a\b a single backslash becomes four in the expected text; a
    // quote, dollar or backtick gets two backslashes before it; and a percent sign is doubled to
    // %%.
    const Case cases[] = {
        {"plain path", QStringLiteral("/opt/k/KemvarAgentApp"), QString(),
         QStringLiteral("\"/opt/k/KemvarAgentApp\" /startup")},
        {"blanks and Korean stay inside the quotes", QStringLiteral("/opt/에이전트 1/KemvarAgentApp"), QString(),
         QStringLiteral("\"/opt/에이전트 1/KemvarAgentApp\" /startup")},
        {"quote, dollar and backtick are escaped, and the escape itself doubled",
         QStringLiteral("/a\"b$c`d/KemvarAgentApp"), QString(),
         QStringLiteral("\"/a\\\\\"b\\\\$c\\\\`d/KemvarAgentApp\" /startup")},
        {"a backslash becomes four", QStringLiteral("/a\\b/KemvarAgentApp"), QString(),
         QStringLiteral("\"/a\\\\\\\\b/KemvarAgentApp\" /startup")},
        {"percent is no field code", QStringLiteral("/100%/KemvarAgentApp"), QString(),
         QStringLiteral("\"/100%%/KemvarAgentApp\" /startup")},
        {"the settings directory follows /startup", QStringLiteral("/opt/k/KemvarAgentApp"),
         QStringLiteral("/etc/kemvar demo"), QStringLiteral("\"/opt/k/KemvarAgentApp\" /startup \"/etc/kemvar demo\"")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        // The second argument is the settings directory; when it is not empty, it is quoted and
        // placed after /startup.
        EXPECT_EQ(StartupExecValue(c.executable, c.directory), c.expected);
    }
}
