/*
 * Runs the HWN TCP service over real loopback connections. Each agent listens on a port the system
 * picks, CReplyTask answers every frame that names an API, and CHwnTcpPeer writes bytes and
 * collects the reply frames. The recording host keeps the service's log lines and settings,
 * against which replies, "receive" lines and counters are compared. Tests cover framing across
 * writes, the reply's form, several connections, a reader that falls behind while output waits in
 * pendingSend, the receive and send caps, the journal record of a dropped connection, a shutdown
 * from inside a handler, descriptor leaks, keep-alive probes and maxConnections.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <dirent.h>

#include <QTemporaryDir>

#include "core/JournalStore.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "core/MetricsText.h"
#include "hwn/tcp/HwnTcpService.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
const std::string kMarker = "<_HWN_HWA_DATA_EOF_>";

// Answers every frame that names an API with "OK" and the API name as MESSAGE,
// so the replies show which frames were handled and in what order. "BIG" gets a
// large reply followed by a small one; "BYE" shuts the whole TCP service down
// from inside the handler.
class CReplyTask final : public CKemvarAgentTask
{
public:
    explicit CReplyTask(CKemvarAgent* agent)
        : CKemvarAgentTask(agent, "Reply")
    {
    }

    void OnTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message) override
    {
        const std::string api = JsonMemberText(message, "_API_NAME");
        // Frames without a usable API name get no reply, which is how the tests tell handled
        // frames from dropped ones.
        if (api.empty())
            return;
        if (api == "BYE")
        {
            // Shuts the service down while it is still handling this connection's data; the BYE
            // test checks that a frame after it is never handled.
            agent->tcpService.Shutdown();
            return;
        }
        if (api == "BIG")
        {
            // Big pieces until the socket holds some back, then a small reply behind them.
            bigSent = 0;
            // Sends at least one piece, then stops once pendingSend holds something back or 64
            // pieces have gone; bigSent ends as the number sent.
            do
                socket.SendJson(BigReply(bigSent++));
            while (socket.pendingSend.empty() && bigSent < 64);
            // The small reply queues behind the held-back pieces, so its arrival shows they all
            // went out before it.
            CHwnTcpService::SendReply(socket, "OK", "after");
            return;
        }
        CHwnTcpService::SendReply(socket, "OK", api);
    }

    // Counting numbers: any lost, doubled or reordered piece changes the text.
    Json::Value BigReply(int piece) const
    {
        // The piece number and a colon, then 0,1,2,... until the text reaches bigSize characters;
        // piece 3 begins "3:0,1,2,".
        std::string data = std::to_string(piece) + ":";
        for (int i = 0; data.size() < bigSize; ++i)
            data += std::to_string(i) + ",";
        Json::Value reply;
        reply["DATA"] = data;
        return reply;
    }

    // Each piece's DATA text is at least 1,048,576 characters.
    std::size_t bigSize = 1 << 20;
    // Pieces sent for the latest BIG request, read by the tests to know how many frames to expect.
    int bigSent = 0;
};

std::string Frame(const std::string& api)
{
    // The name is inserted as is, so it must not contain a quote or backslash.
    return "{\"_API_NAME\":\"" + api + "\"}" + kMarker;
}

std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

class HwnTcpServiceTest : public ::testing::Test
{
protected:
    HwnTcpServiceTest()
    {
        // Port 0 lets the system pick a free port, which LocalPort reads back after Initialize.
        host.settings["HwnTcpService/port"] = "0";
        auto task = std::make_unique<CReplyTask>(&agent);
        replyTask = task.get();
        // The agent owns the task from here; replyTask keeps a raw pointer, valid while the agent
        // lives.
        agent.tasks.push_back(std::move(task));
        agent.tcpService.Initialize();
        port = agent.tcpService.listenSocket.LocalPort();
    }

    // The texts of the "receive" lines, in order.
    std::vector<std::string> ReceivedTexts() const
    {
        std::vector<std::string> texts;
        for (const std::string& line : host.LinesOf("HwnTcp"))
            if (line.rfind("receive : ", 0) == 0)
                texts.push_back(line.substr(10));
        return texts;
    }

    static std::vector<std::string> ReplyMessages(const CHwnTcpPeer& peer)
    {
        std::vector<std::string> messages;
        for (const std::string& frame : peer.frames)
        {
            Json::Value reply;
            // A reply that fails to parse becomes "<not json>", so it shows in a comparison
            // instead of vanishing.
            messages.push_back(ParseJson(frame, reply) ? JsonMemberText(reply, "MESSAGE") : "<not json>");
        }
        return messages;
    }

    bool HasLineContaining(const std::string& list, const std::string& part) const
    {
        for (const std::string& line : host.LinesOf(list))
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    // The agent keeps a pointer to host; declared first, host is destroyed after the agent.
    CRecordingHost host;
    CKemvarAgent agent{&host};
    CReplyTask* replyTask = nullptr;
    int port = 0;
};
}

TEST_F(HwnTcpServiceTest, ListensOnTheConfiguredPortAndWritesItsSettingsBack)
{
    EXPECT_GT(port, 0);
    // The log names the configured port 0; LocalPort gives the real one.
    EXPECT_TRUE(host.HasLine("HwnTcp", "log : Listen 0 success"));
    // Values the test never set appear in the settings and in the service's fields alike.
    EXPECT_EQ(host.settings["HwnTcpService/ip"], "127.0.0.1");
    EXPECT_EQ(host.settings["HwnTcpService/outerIp"], "127.0.0.1");
    EXPECT_EQ(host.settings["HwnTcpService/outerPort"], "55555");
    EXPECT_EQ(agent.tcpService.outerIp, "127.0.0.1");
    EXPECT_EQ(agent.tcpService.outerPort, 55555);
}

TEST_F(HwnTcpServiceTest, ReportsAPortThatIsTaken)
{
    CRecordingHost otherHost;
    // A second agent asks for the port the first holds: bind fails, the system's error text is
    // logged and no listening socket stays open.
    otherHost.settings["HwnTcpService/port"] = std::to_string(port);
    CKemvarAgent other(&otherHost);
    other.tcpService.Initialize();
    EXPECT_TRUE(otherHost.HasLine("HwnTcp", "log : Listen " + std::to_string(port) + " fail"));
    EXPECT_TRUE(otherHost.HasLine("HwnTcp", "log : bind: Address already in use"));
    EXPECT_FALSE(other.tcpService.listenSocket.IsOpen());
}

TEST_F(HwnTcpServiceTest, FramesByteStreamsAndAnswersEachFrameInOrder)
{
    const std::string a = Frame("A");
    const std::string b = Frame("B");
    std::vector<std::string> bytewise;
    for (char c : a)
        bytewise.emplace_back(1, c);
    struct Case
    {
        const char* why;
        std::vector<std::string> writes;
        std::vector<std::string> received; // "receive" texts
        std::vector<std::string> replies;  // MESSAGE of each reply
    };
    const std::string textA = R"({"_API_NAME":"A"})";
    const std::string textB = R"({"_API_NAME":"B"})";
    // Empty frames, invalid JSON, non-object roots and a non-string _API_NAME are logged as
    // received but get no reply, and the connection goes on to answer the valid frame after them.
    const std::vector<Case> cases = {
        {"one byte per write", bytewise, {textA}, {"A"}},
        {"two frames in one write", {a + b}, {textA, textB}, {"A", "B"}},
        {"marker split across writes", {textA + "<_HWN_HWA_DA", "TA_EOF_>"}, {textA}, {"A"}},
        {"bytes after the last marker start the next frame", {a + "{\"_API_NA", "ME\":\"B\"}" + kMarker},
         {textA, textB}, {"A", "B"}},
        {"an empty frame is logged, dropped, and the connection goes on", {kMarker, a}, {"", textA}, {"A"}},
        {"invalid JSON then valid JSON on the same connection", {"not json" + kMarker + a}, {"not json", textA},
         {"A"}},
        {"a frame ends at its first NUL", {textA + std::string("\0tail", 5) + kMarker}, {textA}, {"A"}},
        {"roots and members of the wrong kind do no harm",
         {"[1,2]" + kMarker + "\"text\"" + kMarker + R"({"_API_NAME":["x"]})" + kMarker + a},
         {"[1,2]", "\"text\"", R"({"_API_NAME":["x"]})", textA}, {"A"}},
        {"Korean text passes through as UTF-8", {Frame("진료실01")}, {R"({"_API_NAME":"진료실01"})"}, {"진료실01"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        // One agent serves every case, so the log is cleared and each case gets a fresh
        // connection.
        host.Clear();
        CHwnTcpPeer peer;
        ASSERT_TRUE(peer.Connect(port));
        for (const std::string& bytes : c.writes)
        {
            ASSERT_TRUE(peer.Write(bytes));
            SpinFor(3ms); // let the agent read each write on its own
        }
        // Replies come in frame order, so a stray reply would shift these.
        ASSERT_TRUE(peer.WaitFrames(c.replies.size()));
        EXPECT_EQ(ReplyMessages(peer), c.replies);
        EXPECT_EQ(ReceivedTexts(), c.received);
        // No reply arrived half finished.
        EXPECT_EQ(peer.partial, "");
    }
}

TEST_F(HwnTcpServiceTest, PlainReplyHasOneNullDataAndAStampEndingInZeros)
{
    CHwnTcpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SendFrame(R"({"_API_NAME":"비정상"})"));
    ASSERT_TRUE(peer.WaitFrames(1));

    const std::string& text = peer.frames[0];
    EXPECT_TRUE(host.HasLine("HwnTcp", "send : " + text)) << "the log shows exactly what went out";
    EXPECT_NE(text.find("비정상"), std::string::npos) << "UTF-8, not \\u escapes";
    Json::Value reply;
    ASSERT_TRUE(ParseJson(text, reply));
    // Exactly four members; getMemberNames lists them in name order.
    EXPECT_EQ(reply.getMemberNames(), (std::vector<std::string>{"DATA", "MESSAGE", "RESULT", "TIME_STAMP"}));
    ASSERT_TRUE(reply["DATA"].isArray());
    ASSERT_EQ(reply["DATA"].size(), 1u);
    EXPECT_TRUE(reply["DATA"][0].isNull());
    EXPECT_EQ(reply["RESULT"].asString(), "OK");
    // Date and time, then a colon and a four-digit field that is 0000 here.
    EXPECT_TRUE(std::regex_match(reply["TIME_STAMP"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:0000)")))
        << reply["TIME_STAMP"].asString();
    EXPECT_LT(text.find("\"DATA\""), text.find("\"TIME_STAMP\"")) << "members in name order";
}

TEST_F(HwnTcpServiceTest, AnswersTwoConnectionsSeparatelyAndForgetsAClosedOne)
{
    CHwnTcpPeer first;
    CHwnTcpPeer second;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(first.SendFrame(R"({"_API_NAME":"first-1"})"));
    ASSERT_TRUE(second.SendFrame(R"({"_API_NAME":"second-1"})"));
    ASSERT_TRUE(first.SendFrame(R"({"_API_NAME":"first-2"})"));
    ASSERT_TRUE(first.WaitFrames(2));
    ASSERT_TRUE(second.WaitFrames(1));
    EXPECT_EQ(ReplyMessages(first), (std::vector<std::string>{"first-1", "first-2"}));
    EXPECT_EQ(ReplyMessages(second), (std::vector<std::string>{"second-1"}));
    // Both connections are tracked while open; after the first closes only the second remains and
    // is still answered.
    ASSERT_EQ(agent.tcpService.msgSockets.size(), 2u);

    first.Close();
    ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.size() == 1; }));
    ASSERT_TRUE(second.SendFrame(R"({"_API_NAME":"second-2"})"));
    ASSERT_TRUE(second.WaitFrames(2));
    EXPECT_EQ(ReplyMessages(second).back(), "second-2");
}

TEST_F(HwnTcpServiceTest, SlowReaderGetsEveryByteInOrder)
{
    CHwnTcpPeer peer(4096);
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SendFrame(R"({"_API_NAME":"BIG"})"));
    // The "after" reply's log line marks the end of the handler's sends; the log writes JSON with
    // " : " between name and value.
    ASSERT_TRUE(WaitUntil([&] { return HasLineContaining("HwnTcp", "\"MESSAGE\" : \"after\""); }));
    ASSERT_EQ(agent.tcpService.msgSockets.size(), 1u);
    // Output still waits in pendingSend, so the peer has not received everything yet.
    ASSERT_GT(agent.tcpService.msgSockets[0]->pendingSend.size(), 0u) << "the replies never filled the socket";

    // With output still queued, framesOut must stay below the bigSent + 1 replies made.
    EXPECT_LT(agent.stats.tcp.framesOut, static_cast<std::uint64_t>(replyTask->bigSent) + 1)
        << "replies still queued are not counted as sent";
    // Take a few kilobytes at a time while the agent refills the socket.
    const std::size_t expected = static_cast<std::size_t>(replyTask->bigSent) + 1;
    // Reads 4096 bytes per poll so the agent refills the socket between reads, for up to 60
    // seconds.
    ASSERT_TRUE(WaitUntil(
        [&] {
            peer.Pump(4096);
            return peer.frames.size() >= expected;
        },
        60s));
    ASSERT_EQ(peer.frames.size(), expected);
    // Each piece must equal its regenerated text, so a lost, doubled or reordered piece fails a
    // comparison.
    for (int piece = 0; piece < replyTask->bigSent; ++piece)
        EXPECT_EQ(peer.frames[piece], WriteJson(replyTask->BigReply(piece))) << "piece " << piece;
    EXPECT_EQ(ReplyMessages(peer).back(), "after");
    EXPECT_EQ(agent.tcpService.msgSockets[0]->pendingSend.size(), 0u);
    EXPECT_EQ(agent.stats.tcp.framesOut, expected) << "each reply counted once, when it has left";
}

TEST_F(HwnTcpServiceTest, DropsAPeerThatSendsTooMuchWithoutAMarkerAndKeepsTheOthers)
{
    CHwnTcpPeer bystander;
    CHwnTcpPeer flooder;
    ASSERT_TRUE(bystander.Connect(port));
    ASSERT_TRUE(flooder.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.size() == 2; }));

    // The write fails once the agent has given up on the connection.
    flooder.Write(std::string(CHwnTcpMsgSocket::kReceiveBufferLimit + 64 * 1024, 'x'));
    EXPECT_TRUE(flooder.WaitClosed());
    EXPECT_TRUE(HasLineContaining("HwnTcp", "bytes received without an end marker"));
    // closedForCap counts connections closed for passing a cap; the bystander keeps its place.
    EXPECT_EQ(agent.stats.tcp.closedForCap, 1u);
    ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.size() == 1; }));

    ASSERT_TRUE(bystander.SendFrame(R"({"_API_NAME":"still here"})"));
    ASSERT_TRUE(bystander.WaitFrames(1));
    EXPECT_EQ(ReplyMessages(bystander)[0], "still here");
}

TEST_F(HwnTcpServiceTest, DropsAPeerThatNeverReadsAndKeepsTheOthers)
{
    CHwnTcpPeer bystander;
    CHwnTcpPeer sleeper(4096);
    ASSERT_TRUE(bystander.Connect(port));
    ASSERT_TRUE(sleeper.Connect(port));

    // Each request queues more megabytes that the sleeper never takes.
    for (int i = 0; i < 40 && !HasLineContaining("HwnTcp", "peer does not read"); ++i)
    {
        sleeper.SendFrame(R"({"_API_NAME":"BIG"})");
        SpinFor(10ms);
    }
    EXPECT_TRUE(HasLineContaining("HwnTcp", "peer does not read"));
    // The same counter records this close as the flood case does.
    EXPECT_EQ(agent.stats.tcp.closedForCap, 1u);
    EXPECT_TRUE(sleeper.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.size() == 1; }));

    ASSERT_TRUE(bystander.SendFrame(R"({"_API_NAME":"still here"})"));
    ASSERT_TRUE(bystander.WaitFrames(1));
    EXPECT_EQ(ReplyMessages(bystander)[0], "still here");
}

// A peer that asks for megabytes of replies and resets the connection: the
// replies it never took are not counted as sent, and the journal names the
// peer (known to the end, though the system forgets it at the reset) and how
// many replies never left.
TEST_F(HwnTcpServiceTest, RepliesAPeerNeverTookAreNotSentAndTheJournalSaysSo)
{
    QTemporaryDir directory;
    const std::string journalPath = directory.filePath("journal.sqlite").toStdString();
    std::string error;
    ASSERT_TRUE(agent.journal.Open(journalPath, {}, error)) << error;
    CHwnTcpPeer peer(4096);
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SendFrame(R"({"_API_NAME":"BIG"})"));
    ASSERT_TRUE(WaitUntil([&] { return HasLineContaining("HwnTcp", "\"MESSAGE\" : \"after\""); }));
    ASSERT_EQ(agent.tcpService.msgSockets.size(), 1u);
    // The peer name is taken while the connection still exists, to compare with the journal after
    // the reset.
    const std::string peerName = agent.tcpService.msgSockets[0]->PeerName();
    // Replies made: bigSent BIG pieces plus the "after" reply.
    const std::uint64_t made = static_cast<std::uint64_t>(replyTask->bigSent) + 1;
    peer.Reset();
    ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.empty(); }));
    EXPECT_LT(agent.stats.tcp.framesOut, made);

    // Waits for the journal's writes to finish, then reads it back through a separate store.
    ASSERT_TRUE(agent.journal.WaitUntilWritten());
    CJournalStore store;
    ASSERT_TRUE(store.OpenForReading(journalPath, error)) << error;
    std::vector<JournalRecord> records;
    ASSERT_TRUE(store.Query({}, records, error)) << error;
    ASSERT_FALSE(records.empty());
    const JournalRecord& closed = records.back();
    EXPECT_EQ(closed.kind, "closed");
    EXPECT_EQ(closed.peer, peerName);
    EXPECT_EQ(closed.payload.rfind("connection " + peerName + " closed", 0), 0u) << closed.payload;
    // The payload gives made minus framesOut: with 13 made and 5 sent it must read "8 replies
    // never sent".
    const std::string unsent = std::to_string(made - agent.stats.tcp.framesOut) + " replies never sent";
    EXPECT_NE(closed.payload.find(unsent), std::string::npos) << closed.payload;
    agent.journal.Close();
}

TEST_F(HwnTcpServiceTest, HandlerThatShutsTheServiceDownStopsTheRead)
{
    CHwnTcpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    // BYE and A arrive in one write, so both frames are read together and A must not be handled
    // once the service is down.
    ASSERT_TRUE(peer.Write(Frame("BYE") + Frame("A")));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(peer.frames.empty()) << "the frame after the shutdown was still handled";
    EXPECT_EQ(ReceivedTexts(), (std::vector<std::string>{R"({"_API_NAME":"BYE"})"}));
    EXPECT_TRUE(agent.tcpService.msgSockets.empty());
    EXPECT_FALSE(agent.tcpService.listenSocket.IsOpen());

    // With the listening socket closed, the port no longer accepts connections.
    agent.tcpService.Shutdown(); // again: nothing left to close
    CHwnTcpPeer late;
    EXPECT_FALSE(late.Connect(port));
}

TEST_F(HwnTcpServiceTest, ThousandsOfConnectionsLeaveNoDescriptorBehind)
{
    // Warm up once so lazily opened descriptors (event loop, notifiers) are counted.
    {
        CHwnTcpPeer peer;
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(peer.SendFrame(R"({"_API_NAME":"warm"})"));
        ASSERT_TRUE(peer.WaitFrames(1));
    }
    ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.empty(); }));
    SpinFor(20ms);
    // Baseline taken after the warm-up connection is gone and has had time to be retired.
    const std::size_t before = OpenDescriptors();

    constexpr int kRounds = 40;
    constexpr int kPerRound = 50;
    // 40 rounds of 50 connections, 2000 in all.
    for (int round = 0; round < kRounds; ++round)
    {
        std::vector<std::unique_ptr<CHwnTcpPeer>> peers;
        for (int i = 0; i < kPerRound; ++i)
        {
            peers.push_back(std::make_unique<CHwnTcpPeer>());
            ASSERT_TRUE(peers.back()->Connect(port));
            // Each connection accepted before the next, so the count below is exact.
            ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.size() == peers.size(); }));
            // A reply to wait for, then half a frame that dies with the connection.
            ASSERT_TRUE(peers.back()->Write(Frame("n") + "{\"_API"));
        }
        for (auto& peer : peers)
            ASSERT_TRUE(peer->WaitFrames(1));
        // Destroying the peers closes their connections; the agent must drop every one before the
        // next round.
        peers.clear();
        ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.empty(); }));
    }
    SpinFor(100ms); // retired connections are deleted from the event loop
    EXPECT_EQ(OpenDescriptors(), before);
    // The 2000 connections plus the warm-up one.
    EXPECT_EQ(agent.stats.tcp.connectionsAccepted, std::uint64_t(kRounds * kPerRound + 1));
    EXPECT_EQ(agent.stats.tcp.connectionsClosed, agent.stats.tcp.connectionsAccepted) << "none counted as still open";
}

// HWN's host goes away without ending its connection (a power cut): the
// keep-alive probes find it, the connection ends with a line that says so and
// frees its place, while a peer that is only quiet stays connected.
TEST_F(HwnTcpServiceTest, AConnectionWhosePeerVanishedEndsAndAQuietOneStays)
{
    // The fixture's agent got no keepalive setting, yet 60 appears in its settings.
    EXPECT_EQ(host.settings["HwnTcpService/keepalive-sec"], "60") << "the default is written back";

    CRecordingHost probingHost;
    probingHost.settings["HwnTcpService/port"] = "0";
    // One-second probes, so a vanished peer is found within a few seconds.
    probingHost.settings["HwnTcpService/keepalive-sec"] = "1";
    CKemvarAgent probing(&probingHost);
    probing.tasks.push_back(std::make_unique<CReplyTask>(&probing));
    probing.tcpService.Initialize();
    // Shadows the fixture's port: this agent listens on its own.
    const int port = probing.tcpService.listenSocket.LocalPort();

    CHwnTcpPeer quiet;
    CHwnTcpPeer gone;
    ASSERT_TRUE(quiet.Connect(port));
    ASSERT_TRUE(gone.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return probing.tcpService.msgSockets.size() == 2; }));
    // Vanish ends the connection on the peer's side without telling the agent; without the
    // privilege the test is skipped.
    if (!gone.Vanish())
        GTEST_SKIP() << "closing a connection without a word (TCP repair mode) needs CAP_NET_ADMIN";

    // Up to 10 seconds for the probes to find the vanished peer.
    ASSERT_TRUE(WaitUntil([&] { return probing.tcpService.msgSockets.size() == 1; }, 10s))
        << "the vanished peer's connection is still open";
    EXPECT_EQ(probing.stats.tcp.connectionsClosed, 1u);
    const auto lines = probingHost.LinesOf("HwnTcp");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                // The line names the peer's loopback address and gives the reason
                                // after " lost: ".
                                return line.rfind("log : connection 127.0.0.1:", 0) == 0 &&
                                       line.find(" lost: ") != std::string::npos;
                            }))
        << "no line tells of the lost connection";

    // Three more probe periods: the quiet peer's system answers them.
    SpinFor(3s);
    ASSERT_EQ(probing.tcpService.msgSockets.size(), 1u);
    ASSERT_TRUE(quiet.SendFrame(R"({"_API_NAME":"still here"})"));
    ASSERT_TRUE(quiet.WaitFrames(1));
    EXPECT_EQ(ReplyMessages(quiet)[0], "still here");

    // keepalive-sec=0 probes nobody: a vanished peer's connection stays.
    CRecordingHost silentHost;
    silentHost.settings["HwnTcpService/port"] = "0";
    silentHost.settings["HwnTcpService/keepalive-sec"] = "0";
    CKemvarAgent silent(&silentHost);
    silent.tcpService.Initialize();
    CHwnTcpPeer unprobed;
    ASSERT_TRUE(unprobed.Connect(silent.tcpService.listenSocket.LocalPort()));
    ASSERT_TRUE(WaitUntil([&] { return silent.tcpService.msgSockets.size() == 1; }));
    ASSERT_TRUE(unprobed.Vanish());
    SpinFor(3s);
    EXPECT_EQ(silent.tcpService.msgSockets.size(), 1u);
}

TEST_F(HwnTcpServiceTest, ClosesAConnectionPastMaxConnectionsOnArrivalAndKeepsTheOthers)
{
    // The fixture's agent got no maxConnections setting, yet 64 appears in its settings.
    EXPECT_EQ(host.settings["HwnTcpService/maxConnections"], "64") << "the default is written back";

    CRecordingHost cappedHost;
    cappedHost.settings["HwnTcpService/port"] = "0";
    cappedHost.settings["HwnTcpService/maxConnections"] = "2";
    CKemvarAgent capped(&cappedHost);
    capped.tasks.push_back(std::make_unique<CReplyTask>(&capped));
    capped.tcpService.Initialize();
    const int cappedPort = capped.tcpService.listenSocket.LocalPort();

    CHwnTcpPeer first;
    CHwnTcpPeer second;
    CHwnTcpPeer third;
    ASSERT_TRUE(first.Connect(cappedPort));
    ASSERT_TRUE(second.Connect(cappedPort));
    ASSERT_TRUE(WaitUntil([&] { return capped.tcpService.msgSockets.size() == 2; }));
    // The third arrives with two already open: it is closed at once, counted and logged once with
    // the peer's address.
    ASSERT_TRUE(third.Connect(cappedPort));
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_EQ(capped.stats.tcp.refusedOverMaxConnections, 1u);
    EXPECT_EQ(capped.tcpService.msgSockets.size(), 2u);
    std::vector<std::string> refusals;
    for (const std::string& line : cappedHost.LinesOf("HwnTcp"))
        if (line.find("closed: 2 connections already open (maxConnections)") != std::string::npos)
            refusals.push_back(line);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].rfind("log : connection 127.0.0.1:", 0), 0u) << refusals[0];
    // The refusal is also exported as a counter labeled max_connections.
    EXPECT_NE(RenderPrometheusMetrics(capped).find(
                  "kemvar_tcp_connections_refused_total{reason=\"max_connections\"} 1"),
              std::string::npos);

    // The two open connections work on, and a place that frees up is taken again.
    ASSERT_TRUE(second.SendFrame(R"({"_API_NAME":"still here"})"));
    ASSERT_TRUE(second.WaitFrames(1));
    // Closing the first frees a place, so a fourth connection is accepted and answered.
    first.Close();
    ASSERT_TRUE(WaitUntil([&] { return capped.tcpService.msgSockets.size() == 1; }));
    CHwnTcpPeer fourth;
    ASSERT_TRUE(fourth.Connect(cappedPort));
    ASSERT_TRUE(fourth.SendFrame(R"({"_API_NAME":"welcome"})"));
    ASSERT_TRUE(fourth.WaitFrames(1));
    EXPECT_EQ(ReplyMessages(fourth)[0], "welcome");
}
