// Fault drill: the settings directory is missing or read-only. The real
// executable must say that nothing can be saved, run on what it can read
// (the defaults, or a file it may read but not replace), leave the file
// alone and stop cleanly.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/drills/AgentProcess.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/TinyDisk.h"

using namespace std::chrono_literals;

namespace
{
const char* const kCannotSave = "settings : cannot be saved";

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The permission bits of the file at `path`; 0 when there is none.
mode_t ModeOf(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// Stops the agent as a service manager does and expects a clean, quick exit.
void ExpectCleanStop(CAgentProcess& agent)
{
    int status = -1;
    std::chrono::milliseconds elapsed{};
    EXPECT_TRUE(agent.Terminate(status, elapsed)) << agent.ErrorOutput();
    EXPECT_EQ(status, 0) << agent.ErrorOutput();
    EXPECT_LT(elapsed, 11s);
}
}

TEST(SettingsDrill, MissingDirectoryRunsOnDefaultsSaysSoAndCreatesNothing)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::string directory = root.filePath("missing/deeper").toStdString();

    CAgentProcess agent;
    ASSERT_TRUE(agent.Start(directory));
    ASSERT_TRUE(agent.WaitForOutput("log : Initialize()")) << agent.Output() << agent.ErrorOutput();
    EXPECT_NE(agent.Output().find(kCannotSave), std::string::npos) << agent.Output();
    ASSERT_TRUE(agent.WaitForOutput("[RobotMqtt]")); // it goes on working with its defaults
    EXPECT_TRUE(agent.IsRunning());
    ExpectCleanStop(agent);
    EXPECT_EQ(agent.Output().find(kCannotSave), agent.Output().rfind(kCannotSave)) << "said once" << agent.Output();
    EXPECT_FALSE(QDir(QString::fromStdString(directory)).exists());
}

// The operator's file is readable but its directory is not writable (the
// agent runs as an unprivileged user): its values are used, and it stays
// exactly as it was although every read would write it back.
TEST(SettingsDrill, ReadOnlyDirectoryUsesTheFileAndLeavesItAlone)
{
    // Root ignores file modes: as root, the agent runs as the unprivileged user.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot && !CAgentProcess::NobodyCanRun())
        GTEST_SKIP() << "the unprivileged user cannot reach the build tree's executable";
    CMosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_EQ(::chmod(root.path().toLocal8Bit().constData(), 0755), 0);
    const std::string directory = root.filePath("settings").toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(directory)));
    const std::string iniPath = directory + "/KemvarAgentApp.ini";
    const std::string content = "[RobotMqttService]\r\nport=" + std::to_string(broker.Port()) +
                                "\r\n[HwnTcpService]\r\nport=0\r\n[HwnHttpService]\r\nhost=https://127.0.0.1:9/api/v1\r\n";
    std::ofstream(iniPath, std::ios::binary) << content;
    ASSERT_EQ(::chmod(iniPath.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 0555), 0);

    CAgentProcess agent;
    ASSERT_TRUE(agent.Start(directory, asRoot));
    ASSERT_TRUE(agent.WaitForOutput("log : Initialize()")) << agent.Output() << agent.ErrorOutput();
    EXPECT_NE(agent.Output().find(kCannotSave), std::string::npos) << agent.Output();

    // The broker's port came from the file: the agent answers the robot.
    CMqttTestClient robot(broker.Port());
    ASSERT_TRUE(robot.Connect());
    ASSERT_TRUE(robot.Subscribe("client/#"));
    ASSERT_TRUE(agent.WaitForOutput("received SUBACK")) << agent.Output();
    ASSERT_TRUE(robot.Publish("server/echoMessage",
                              R"({"id":"request/echoMessage","timestamp":"t","correlationId":"ro","request":{"message":"x"}})"));
    EXPECT_TRUE(robot.WaitForMessages(1)) << agent.Output();

    ExpectCleanStop(agent);
    EXPECT_EQ(ReadBytes(iniPath), content);
    EXPECT_EQ(QDir(QString::fromStdString(directory)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"KemvarAgentApp.ini"});
    ::chmod(directory.c_str(), 0755); // so the temporary directory can be removed
}

// A settings file its owner made read-only stays as it is even for an agent
// run as root, whom file modes do not stop: the agent says so and uses it.
TEST(SettingsDrill, ReadOnlyFileIsLeftAloneEvenForRoot)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const std::string iniPath = directory.filePath("KemvarAgentApp.ini").toStdString();
    const std::string content = "[HwnTcpService]\r\nport=0\r\n[HwnHttpService]\r\nhost=https://127.0.0.1:9/api/v1\r\n"
                                "[RobotMqttService]\r\nip=127.0.0.1\r\nport=9\r\n";
    std::ofstream(iniPath, std::ios::binary) << content;
    ASSERT_EQ(::chmod(iniPath.c_str(), 0444), 0);

    CAgentProcess agent;
    ASSERT_TRUE(agent.Start(directory.path().toStdString()));
    ASSERT_TRUE(agent.WaitForOutput("log : Initialize()")) << agent.Output() << agent.ErrorOutput();
    EXPECT_NE(agent.Output().find(std::string(kCannotSave) + ": the file is read-only"), std::string::npos)
        << agent.Output();
    EXPECT_NE(agent.Output().find("log : Listen 0 "), std::string::npos) << agent.Output(); // the file's port
    ExpectCleanStop(agent);
    EXPECT_EQ(agent.Output().find(kCannotSave), agent.Output().rfind(kCannotSave)) << "said once" << agent.Output();
    EXPECT_EQ(ReadBytes(iniPath), content);
    EXPECT_EQ(ModeOf(iniPath), 0444u);
}

// The disk holding the settings file is full: the agent says so once, with
// the system's words, keeps the file as it was and goes on; once space is
// free again its next save works and it says that too.
TEST(SettingsDrill, AFullDiskIsSaidOnceAndSoIsTheFirstSaveAfterIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tiny tmpfs needs root";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    CTinyDisk disk(root.filePath("tiny"));
    if (!disk.Mounted())
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    const std::string directory = root.filePath("tiny").toStdString();
    const std::string iniPath = directory + "/KemvarAgentApp.ini";
    // Keys missing, so the agent saves at start; the broker's port is closed,
    // so it reads (and would save) its retry settings on every tick.
    const std::string content = "[HwnTcpService]\r\nport=0\r\n[HwnHttpService]\r\nhost=https://127.0.0.1:9/api/v1\r\n"
                                "[RobotMqttService]\r\nip=127.0.0.1\r\nport=9\r\n[Journal]\r\nenabled=0\r\n";
    std::ofstream(iniPath, std::ios::binary) << content;
    const std::string filler = directory + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
            out.flush();
    }

    CAgentProcess agent;
    ASSERT_TRUE(agent.Start(directory));
    const std::string full = std::string(kCannotSave) + ": cannot write it: " + std::strerror(ENOSPC);
    ASSERT_TRUE(agent.WaitForOutput(full)) << agent.Output() << agent.ErrorOutput();
    ASSERT_TRUE(agent.WaitForOutput("[RobotMqtt]"));
    EXPECT_EQ(ReadBytes(iniPath), content);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_TRUE(agent.WaitForOutput("settings : saved again")) << agent.Output();
    const std::string output = agent.Output();
    EXPECT_EQ(output.find(full), output.rfind(full)) << "said once" << output;
    ExpectCleanStop(agent);
    const std::string saved = ReadBytes(iniPath);
    EXPECT_EQ(saved.rfind(content.substr(0, content.find("[Journal]")), 0), 0u) << saved;
    EXPECT_NE(saved.find("reconnect-sec="), std::string::npos) << saved;
}

// A file far too large to be a settings file is left alone, and the agent
// says that it runs on defaults instead of doing so silently.
TEST(SettingsDrill, AnOversizedFileIsReportedAndLeftAlone)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const std::string iniPath = directory.filePath("KemvarAgentApp.ini").toStdString();
    std::ofstream(iniPath, std::ios::binary) << "[HwnTcpService]\r\nport=0\r\n";
    ASSERT_EQ(::truncate(iniPath.c_str(), 17 << 20), 0);

    CAgentProcess agent;
    ASSERT_TRUE(agent.Start(directory.path().toStdString()));
    ASSERT_TRUE(agent.WaitForOutput("log : Initialize()")) << agent.Output() << agent.ErrorOutput();
    EXPECT_NE(agent.Output().find("settings : cannot be read, every setting has its default: it is larger than 16 MiB"),
              std::string::npos)
        << agent.Output();
    ExpectCleanStop(agent);
    EXPECT_EQ(QFileInfo(QString::fromStdString(iniPath)).size(), 17 << 20);
}

// One agent per settings file even when two starts see different runtime
// directories (a service beside a login shell), where their session locks
// cannot meet: the second says so and exits with status 1.
TEST(SettingsDrill, ASecondAgentOnTheFileIsRefusedFromAnotherRuntimeDirectory)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    std::ofstream(directory.filePath("KemvarAgentApp.ini").toStdString(), std::ios::binary)
        << "[HwnTcpService]\r\nport=0\r\n[HwnHttpService]\r\nhost=https://127.0.0.1:9/api/v1\r\n"
           "[RobotMqttService]\r\nport=9\r\n";

    CAgentProcess first; // in a runtime directory of its own
    ASSERT_TRUE(first.Start(directory.path().toStdString()));
    ASSERT_TRUE(first.WaitForOutput("log : Initialize()")) << first.Output() << first.ErrorOutput();
    std::string output;
    std::string error;
    EXPECT_EQ(CAgentProcess::RunCommand({"--headless", directory.path().toStdString()}, output, error), 1)
        << output << error;
    EXPECT_NE(error.find("another agent with this settings file runs"), std::string::npos) << error;
    EXPECT_TRUE(first.IsRunning());
    ExpectCleanStop(first);
}

// The file holds HWN's company password: one the agent creates is its
// owner's alone, whatever the umask lets through; an existing file keeps the
// permissions its operator gave it.
TEST(SettingsDrill, ASettingsFileTheAgentCreatesIsReadableByItsOwnerOnly)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::string directory = root.path().toStdString();
    const mode_t oldMask = ::umask(022);
    CAgentProcess agent;
    const bool started = agent.Start(directory);
    ::umask(oldMask);
    ASSERT_TRUE(started);
    ASSERT_TRUE(agent.WaitForOutput("log : Initialize()")) << agent.Output() << agent.ErrorOutput();
    ExpectCleanStop(agent);
    const std::string iniPath = directory + "/KemvarAgentApp.ini";
    EXPECT_EQ(ModeOf(iniPath), 0600u);

    ASSERT_EQ(::chmod(iniPath.c_str(), 0640), 0);
    CAgentProcess again;
    ASSERT_TRUE(again.Start(directory));
    ASSERT_TRUE(again.WaitForOutput("log : Initialize()"));
    ExpectCleanStop(again);
    EXPECT_EQ(ModeOf(iniPath), 0640u);
}
