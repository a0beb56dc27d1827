// The real executable started where no login session set XDG_RUNTIME_DIR (a
// root shell, a service): it settles on one private directory for its
// instance lock without Qt's warnings, says which in one log line, and a
// later --status finds it there.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
// Collects the agent's standard output, together with the standard error of both the agent and the
// --status run.
struct AgentRun
{
    std::string output;
    std::string errors;
};

// Starts the headless agent with `environment`, waits for its runtime line,
// asks --status under the same environment, then stops it.
AgentRun RunAgent(const QProcessEnvironment& environment, const QString& settingsDirectory, int& statusExit)
{
    QProcess agent;
    agent.setProcessEnvironment(environment);
    agent.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), {QStringLiteral("--headless"), settingsDirectory});
    AgentRun run;
    // Each poll drains the pipe and appends to what was read before. The wait's result is not
    // checked, so a line that never comes shows up later as an empty RuntimeLine.
    WaitUntil([&] {
        run.output += agent.readAllStandardOutput().toStdString();
        return run.output.find("[General] runtime : ") != std::string::npos;
    }, 15s);

    QProcess status;
    status.setProcessEnvironment(environment);
    status.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), {QStringLiteral("--status"), settingsDirectory});
    status.waitForFinished(10000);
    statusExit = status.exitCode();
    // Only the status run's standard error is kept, so its stderr can be searched for Qt's
    // warnings; its standard output is dropped.
    run.errors += status.readAllStandardError().toStdString();

    // Reading after the exit also picks up whatever the agent wrote while shutting down.
    agent.terminate();
    agent.waitForFinished(10000);
    run.output += agent.readAllStandardOutput().toStdString();
    run.errors += agent.readAllStandardError().toStdString();
    return run;
}

std::string RuntimeLine(const std::string& output)
{
    const std::string marker = "[General] runtime : ";
    const auto at = output.find(marker);
    if (at == std::string::npos)
        return {};
    // The length runs from the path's start to the next newline. With no newline, npos makes it
    // huge, and substr stops at the end of the output.
    return output.substr(at + marker.size(), output.find('\n', at) - at - marker.size());
}
}

TEST(RuntimeDirectoryDrill, SettlesOnOnePrivateDirectoryWithoutQtsWarnings)
{
    QTemporaryDir temporary;
    QTemporaryDir settings;
    QTemporaryDir session;
    ASSERT_TRUE(temporary.isValid() && settings.isValid() && session.isValid());
    ::chmod(session.path().toLocal8Bit().constData(), 0700);
    std::ofstream(settings.filePath("KemvarAgentApp.ini").toStdString(), std::ios::binary)
        << "[HwnTcpService]\r\nport=0\r\n[RobotMqttService]\r\nport=1\r\n[startService]\r\nreconnect=3600\r\n";
    // The agent is expected to build this name from TMPDIR and the user id. For that reason every
    // case sets TMPDIR to the same temporary directory.
    const std::string privateDirectory =
        temporary.path().toStdString() + "/KemvarAgentApp-runtime-" + std::to_string(::getuid());

    struct Case
    {
        const char* why;
        const char* runtime; // XDG_RUNTIME_DIR, or nullptr for unset
        std::string expectedLine;
    };
    const std::string sessionPath = session.path().toStdString();
    const Case cases[] = {
        {"not set: a private directory is made", nullptr, privateDirectory + " (private, XDG_RUNTIME_DIR not set)"},
        {"set to a directory that is not there: the private one instead", "/nonexistent/run",
         privateDirectory + " (private, XDG_RUNTIME_DIR /nonexistent/run unusable: No such file or directory)"},
        {"set by a login session: used as it is", sessionPath.c_str(), sessionPath + " (XDG_RUNTIME_DIR)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removed first so that a value inherited from the test's own shell cannot leak into the
        // "not set" case.
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (c.runtime)
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromUtf8(c.runtime));
        environment.insert(QStringLiteral("TMPDIR"), temporary.path());
        int statusExit = -1;
        const AgentRun run = RunAgent(environment, settings.path(), statusExit);

        EXPECT_EQ(RuntimeLine(run.output), c.expectedLine) << run.output;
        EXPECT_EQ(run.errors.find("XDG_RUNTIME_DIR"), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("QStandardPaths"), std::string::npos) << run.errors;
        // The broker is not there, so the agent is unhealthy (1), but found (not 3).
        EXPECT_EQ(statusExit, 1) << run.errors;
        // Comparing the C string with a std::string compares text, not pointers. Both fallback
        // cases share one private directory, so the second case finds it already made and must
        // still accept it.
        if (!c.runtime || c.runtime != sessionPath)
        {
            struct stat status;
            // lstat does not follow links, so a symlink in that place fails S_ISDIR.
            ASSERT_EQ(::lstat(privateDirectory.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            // Masking with 07777 drops the file-type bits and keeps only permissions, so the check
            // passes only for exactly 0700.
            EXPECT_EQ(status.st_mode & 07777, 0700u);
        }
    }
}
