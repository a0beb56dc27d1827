/*
 * Checks that MissingDisplayReason gives an empty reason exactly when the platform and display
 * variables passed to it can open a window, then starts the real agent executable with no usable
 * display. The second test expects a normal exit with kNoDisplayExitStatus, a hint about
 * --headless on standard error, and no settings file written to the temporary directory.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "shell/DisplayCheck.h"

TEST(DisplayCheck, NamesWhatIsMissingBeforeAnyWindowIsTried)
{
    struct Case
    {
        const char* reason;
        const char* platform;
        const char* display;
        const char* wayland;
        bool available;
    };
    // Each row holds QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY values, where null means unset;
    // for example "wayland;xcb" with DISPLAY ":0" is available because the second platform in the
    // list finds its display.
    const Case cases[] = {
        {"an X display", nullptr, ":0", nullptr, true},
        {"a Wayland display", nullptr, nullptr, "wayland-0", true},
        {"nothing set", nullptr, nullptr, nullptr, false},
        {"empty values count as unset", "", "", "", false},
        {"xcb without DISPLAY", "xcb", nullptr, "wayland-0", false},
        {"xcb with options and DISPLAY", "xcb:nograb", ":1", nullptr, true},
        {"wayland without WAYLAND_DISPLAY", "wayland", ":0", nullptr, false},
        {"wayland-egl with WAYLAND_DISPLAY", "wayland-egl", nullptr, "wayland-1", true},
        {"a fallback list where the second can start", "wayland;xcb", ":0", nullptr, true},
        {"offscreen needs no display", "offscreen", nullptr, nullptr, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const std::string reason = MissingDisplayReason(c.platform, c.display, c.wayland);
        // An empty reason means a window can start, and the reason text is printed whenever the
        // expectation fails.
        EXPECT_EQ(reason.empty(), c.available) << reason;
    }
}

// The real executable, started for its window without a usable display, says
// so, points at --headless and ends with status 1 instead of aborting.
TEST(DisplayCheck, WindowedStartWithoutDisplayExplainsAndFails)
{
    // Starting at 700 and skipping every number that has an X socket in /tmp/.X11-unix gives a
    // display that no server answers.
    int unusedDisplay = 700;
    while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unusedDisplay)))
        ++unusedDisplay;
    struct Case
    {
        const char* reason;
        QString display;
    };
    const Case cases[] = {
        {"no display variable at all", QString()},
        {"a display nobody serves", QStringLiteral(":%1").arg(unusedDisplay)},
    };
    QTemporaryDir settings;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // All three variables are cleared so that the test process's own display settings cannot
        // reach the child.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("DISPLAY"));
        if (!c.display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), c.display);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), settings.path());
        QProcess agent;
        agent.setProcessEnvironment(environment);
        agent.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), {settings.path()});
        ASSERT_TRUE(agent.waitForFinished(30000));
        EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit) << "no crash";
        EXPECT_EQ(agent.exitCode(), kNoDisplayExitStatus);
        EXPECT_TRUE(agent.readAllStandardError().contains("--headless"));
        // No KemvarAgentApp.ini in the settings directory shows that the agent stopped before
        // starting anything that writes settings.
        EXPECT_FALSE(QFileInfo::exists(settings.path() + QStringLiteral("/KemvarAgentApp.ini")))
            << "nothing started";
    }
}
