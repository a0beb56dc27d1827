// Fault drills: the journal's disk fills up, or its file cannot be written,
// while the robot keeps asking. The relay must not notice: every request is
// answered, the operator is told of each stop once, and /metrics shows the
// records lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include "core/Journal.h"
#include "core/JournalStore.h"
#include "core/KemvarAgent.h"
#include "core/MetricsText.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/TinyDisk.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
constexpr int kRequests = 300;

std::string EchoRequest(const std::string& correlationId, const std::string& message)
{
    return R"({"id":"request/echoMessage","version":"1","timestamp":"2026-01-02 03:04:05","correlationId":")" +
           correlationId + R"(","request":{"message":")" + message + R"("}})";
}

// A real broker and an agent in this process with its journal at a given
// path, ticking as the application would, and a robot subscribed to its answers.
struct CRelay
{
    void Start(const std::string& journalPath)
    {
        ASSERT_TRUE(broker.Start()) << broker.Output();
        host.UseBrokerOnly(broker.Port());
        agent = std::make_unique<CKemvarAgent>(&host);
        ticker.setInterval(30);
        QObject::connect(&ticker, &QTimer::timeout, [this] { agent->Tick(); });
        agent->Initialize(journalPath);
        agent->serviceStarted = true;
        ticker.start();
        ASSERT_TRUE(WaitUntil([&] { return host.HasLine("RobotMqtt", "log : Client kemvar agent received SUBACK"); }));
        robot = std::make_unique<CMqttTestClient>(broker.Port());
        ASSERT_TRUE(robot->Connect());
        ASSERT_TRUE(robot->Subscribe("client/#"));
    }

    void Stop()
    {
        ticker.stop();
        agent->Shutdown();
    }

    CMosquittoBroker broker;
    CRecordingHost host;
    std::unique_ptr<CKemvarAgent> agent;
    QTimer ticker;
    std::unique_ptr<CMqttTestClient> robot;
};
}

TEST(JournalFaultDrill, AFullDiskCostsJournalRecordsButNoAnswerAndEachStopIsToldOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tiny tmpfs needs root";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    CTinyDisk disk(root.filePath("tiny"));
    if (!disk.Mounted())
        GTEST_SKIP() << "tmpfs cannot be mounted here";

    CRelay relay;
    relay.Start(root.filePath("tiny/KemvarAgentApp.journal.sqlite").toStdString());
    if (HasFatalFailure())
        return;
    CKemvarAgent& agent = *relay.agent;
    CRecordingHost& host = relay.host;
    CMqttTestClient& robot = *relay.robot;
    const std::string message(2000, 'm');
    for (int i = 0; i < kRequests; ++i)
    {
        ASSERT_TRUE(robot.Publish("server/echoMessage", EchoRequest(std::to_string(i), message)));
        if (i % 50 == 49)
            SpinFor(100ms); // in waves, so the writer meets the full disk more than once
    }
    ASSERT_TRUE(robot.WaitForMessages(kRequests, 30s)) << "answers lost: " << kRequests - robot.MessageCount();
    SpinFor(300ms);
    EXPECT_EQ(robot.MessageCount(), static_cast<std::size_t>(kRequests)) << "each answered once";

    ASSERT_TRUE(agent.journal.WaitUntilWritten());
    ASSERT_TRUE(WaitUntil([&] { return agent.stats.journal.lost > 0; }, 5s)) << "the tick reports the journal";
    // SQLite may write again now and then, into write-ahead-log space it
    // reuses after a checkpoint: the operator hears of each stop once, and
    // of each recovery once, never the same news twice in a row.
    std::vector<std::string> news;
    for (const std::string& line : host.LinesOf("General"))
        if (line.rfind("journal : the disk is full", 0) == 0 || line.rfind("journal : writing again", 0) == 0)
            news.push_back(line.substr(0, 15));
    ASSERT_FALSE(news.empty());
    EXPECT_EQ(news.front(), "journal : the d");
    for (std::size_t i = 1; i < news.size(); ++i)
        EXPECT_NE(news[i], news[i - 1]) << "told twice in a row";
    const std::string metrics = RenderPrometheusMetrics(agent);
    EXPECT_NE(metrics.find(std::string("\nkemvar_journal_writing ") + (agent.stats.journal.writing ? "1" : "0") + "\n"),
              std::string::npos);
    EXPECT_EQ(metrics.find("\nkemvar_journal_records_lost_total 0\n"), std::string::npos);
    EXPECT_EQ(metrics.find("\nkemvar_journal_faults_total 0\n"), std::string::npos);

    relay.Stop();
}

// A journal the agent may read but not write: on a file system mounted
// read-only (as root, who may write any file), or with its file and folder
// made read-only (anyone else). Every echo is answered, the operator hears of
// it once, /metrics shows writing stopped, and the records already in the
// file stay as they were.
TEST(JournalFaultDrill, AReadOnlyJournalCostsRecordsButNoAnswerAndKeepsWhatItHolds)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    std::unique_ptr<CTinyDisk> disk;
    QString folder = root.filePath("journal");
    if (::geteuid() == 0)
    {
        disk = std::make_unique<CTinyDisk>(folder, "4m");
        if (!disk->Mounted())
            GTEST_SKIP() << "tmpfs cannot be mounted here";
    }
    else
        ASSERT_TRUE(QDir().mkpath(folder));
    const std::string path = QDir(folder).filePath("KemvarAgentApp.journal.sqlite").toStdString();
    {
        CJournal earlier;
        std::string error;
        ASSERT_TRUE(earlier.Open(path, {}, error)) << error;
        earlier.RecordEvent(kJournalLinkAgent, "note", "earlier", "written before the file became read-only");
        ASSERT_TRUE(earlier.WaitUntilWritten());
        earlier.Close();
    }
    if (disk)
        ASSERT_TRUE(disk->MakeReadOnly());
    else
    {
        ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
        ASSERT_EQ(::chmod(folder.toStdString().c_str(), 0500), 0);
    }

    CRelay relay;
    relay.Start(path);
    if (HasFatalFailure())
        return;
    CKemvarAgent& agent = *relay.agent;
    CRecordingHost& host = relay.host;
    CMqttTestClient& robot = *relay.robot;
    constexpr int kEchoes = 50;
    for (int i = 0; i < kEchoes; ++i)
        ASSERT_TRUE(robot.Publish("server/echoMessage", EchoRequest("ro-" + std::to_string(i), "read-only")));
    ASSERT_TRUE(robot.WaitForMessages(kEchoes, 30s)) << "answers lost: " << kEchoes - robot.MessageCount();

    ASSERT_TRUE(agent.journal.WaitUntilWritten());
    ASSERT_TRUE(WaitUntil([&] { return agent.stats.journal.lost >= static_cast<std::uint64_t>(kEchoes); }, 5s));
    EXPECT_FALSE(agent.stats.journal.writing);
    std::size_t told = 0;
    for (const std::string& line : host.LinesOf("General"))
        if (line.rfind("journal : cannot open " + path, 0) == 0)
            ++told;
    EXPECT_EQ(told, 1u) << "told once, however often the writer tries again";
    EXPECT_NE(RenderPrometheusMetrics(agent).find("\nkemvar_journal_writing 0\n"), std::string::npos);
    relay.Stop();

    CJournalStore store;
    std::string error;
    ASSERT_TRUE(store.OpenForReading(path, error)) << error;
    std::vector<JournalRecord> records;
    ASSERT_TRUE(store.Query({}, records, error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "earlier");

    // A journal not made yet cannot be made there, and the reason says why.
    CJournalStore fresh;
    EXPECT_FALSE(fresh.OpenForWriting(QDir(folder).filePath("new.sqlite").toStdString(), error));
    EXPECT_NE(error.find(std::strerror(disk ? EROFS : EACCES)), std::string::npos) << error;
    if (!disk)
        ::chmod(folder.toStdString().c_str(), 0700); // so the temporary folder can be removed
}
