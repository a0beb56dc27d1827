// Drills on the real executable's TCP port, with the process's real
// descriptor limit: a thousand connections at once, a peer that never reads
// its replies, a peer that sends past the receive cap. Throughout, a well-
// behaved peer keeps being answered, and afterwards the process holds no
// more descriptors than before.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/drills/AgentProcess.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
const std::string kFrameEnd = "<_HWN_HWA_DATA_EOF_>";
const std::string kQuery = R"({"_API_NAME":"RBT_GetRobotAgentInfo"})" + kFrameEnd;
constexpr int kConnectionsAtOnce = 1000;
constexpr auto kConnectLimit = std::chrono::seconds(10);

std::size_t OpenDescriptors(long long pid)
{
    return static_cast<std::size_t>(
        QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::System | QDir::NoDotAndDotDot).size());
}

// One blocking peer with a bounded wait for each step.
class CPeer final
{
public:
    explicit CPeer(int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval limit{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~CPeer() { Close(); }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    bool Connect(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    // False once the agent has closed the connection (or after the send limit).
    bool Send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size())
        {
            const ssize_t count = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Reads until one whole frame has arrived; false on close or timeout.
    bool ReadFrame(std::chrono::milliseconds limit = 5s)
    {
        char buffer[4096];
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (m_received.find(kFrameEnd) == std::string::npos)
        {
            pollfd entry{m_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t count = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                return false;
            m_received.append(buffer, static_cast<std::size_t>(count));
        }
        m_received.erase(0, m_received.find(kFrameEnd) + kFrameEnd.size());
        return true;
    }

    // Whether the agent closed the connection within the receive limit.
    bool WaitClosed()
    {
        char buffer[65536];
        for (;;)
        {
            const ssize_t count = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (count == 0 || (count < 0 && errno == ECONNRESET))
                return true;
            if (count < 0)
                return false;
        }
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::string m_received;
};

struct BurstOutcome
{
    int established = 0; // connect completed on the peer's side
    int heldAtOnce = 0;  // connections the agent held together (its descriptors over the baseline)
    int answered = 0;
    int reset = 0;       // closed by the other side without an answer
    int silent = 0;      // neither answered nor closed within the limit
};

// Opens kConnectionsAtOnce non-blocking connections at once, keeps them all
// open, then sends one query on each and waits for every answer, spinning the
// event loop so the agent's log keeps flowing out of its pipe.
BurstOutcome ConnectionBurst(int port, long long pid, std::size_t baseline)
{
    BurstOutcome outcome;
    std::vector<int> fds;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int i = 0; i < kConnectionsAtOnce; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fds.push_back(fd);
    }
    // Connected once writable without a pending error.
    std::vector<int> state(fds.size(), 0); // 0 pending, 1 established, -1 failed
    WaitUntil(
        [&] {
            std::vector<pollfd> entries;
            for (std::size_t i = 0; i < fds.size(); ++i)
                entries.push_back({fds[i], static_cast<short>(state[i] == 0 ? POLLOUT : 0), 0});
            ::poll(entries.data(), entries.size(), 0);
            bool pending = false;
            for (std::size_t i = 0; i < fds.size(); ++i)
            {
                if (state[i] != 0)
                    continue;
                if (entries[i].revents == 0)
                {
                    pending = true;
                    continue;
                }
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &length);
                state[i] = error == 0 ? 1 : -1;
            }
            return !pending;
        },
        kConnectLimit);
    for (int value : state)
        outcome.established += value == 1 ? 1 : 0;
    WaitUntil([&] { return OpenDescriptors(pid) >= baseline + static_cast<std::size_t>(outcome.established); }, 10s);
    outcome.heldAtOnce = static_cast<int>(OpenDescriptors(pid) - baseline);

    std::vector<std::string> received(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (state[i] == 1 && ::send(fds[i], kQuery.data(), kQuery.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kQuery.size()))
            state[i] = 3;
    WaitUntil(
        [&] {
            bool waiting = false;
            for (std::size_t i = 0; i < fds.size(); ++i)
            {
                if (state[i] != 1)
                    continue;
                char buffer[4096];
                const ssize_t count = ::recv(fds[i], buffer, sizeof buffer, 0);
                if (count > 0)
                    received[i].append(buffer, static_cast<std::size_t>(count));
                if (received[i].find(kFrameEnd) != std::string::npos)
                    state[i] = 2;
                else if (count == 0 || (count < 0 && errno != EAGAIN))
                    state[i] = 3;
                else
                    waiting = true;
            }
            return !waiting;
        },
        30s);
    for (std::size_t i = 0; i < fds.size(); ++i)
    {
        outcome.answered += state[i] == 2 ? 1 : 0;
        outcome.reset += state[i] == 3 ? 1 : 0;
        outcome.silent += state[i] == 1 ? 1 : 0;
        ::close(fds[i]);
    }
    return outcome;
}

// A bystander asks and must be answered while other peers misbehave.
// (The event loop spins while it waits: the agent's log must keep flowing.)
void ExpectServed(int port)
{
    CPeer bystander;
    ASSERT_TRUE(bystander.Connect(port));
    ASSERT_TRUE(bystander.Send(kQuery));
    bool answered = false;
    EXPECT_TRUE(WaitUntil([&] { return answered = bystander.ReadFrame(10ms); }, 10s))
        << "a well-behaved peer was not answered";
}
}

TEST(TcpDrill, TheRealProcessSurvivesAbusivePeersAndKeepsNoDescriptor)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const int port = CHwnTcpPeer::FreePort();
    std::ofstream(directory.filePath("KemvarAgentApp.ini").toStdString(), std::ios::binary)
        // Above the burst: this drill holds every connection it can get
        // (the cap on open connections has a test of its own).
        << "[HwnTcpService]\r\nport=" << port << "\r\nouterPort=1\r\nmaxConnections=2000\r\n"
        << "[HwnHttpService]\r\nhost=https://127.0.0.1:1/api/v1\r\n"
        << "[RobotMqttService]\r\nport=1\r\n";
    CAgentProcess agent;
    ASSERT_TRUE(agent.Start(directory.path().toStdString()));
    ASSERT_TRUE(agent.WaitForOutput("Listen " + std::to_string(port) + " success"))
        << agent.Output() << agent.ErrorOutput();
    ExpectServed(port); // warms up whatever the first connection opens
    SpinFor(200ms);
    const std::size_t baseline = OpenDescriptors(agent.Pid());

    // A thousand peers connect at once, all of them held together, each asks
    // once, and all leave.
    BurstOutcome burst = ConnectionBurst(port, agent.Pid(), baseline);
    std::printf("tcp drill: %d of %d connections established (%d refused or still waiting after %lld s), "
                "%d held by the agent at once; %d answered, %d reset by the kernel, %d silent\n",
                burst.established, kConnectionsAtOnce, kConnectionsAtOnce - burst.established,
                static_cast<long long>(kConnectLimit.count()), burst.heldAtOnce, burst.answered, burst.reset,
                burst.silent);
    EXPECT_GE(burst.established, kConnectionsAtOnce / 2);
    EXPECT_GE(burst.heldAtOnce, burst.answered);
    // Every peer the agent took is answered; one the kernel could not queue
    // (the listener's backlog is small) is reset, never left hanging.
    EXPECT_EQ(burst.silent, 0);
    EXPECT_EQ(burst.answered + burst.reset, burst.established);
    EXPECT_TRUE(agent.IsRunning());

    // A peer that never reads: its replies pile up until the cap, then it is dropped.
    {
        CPeer sleeper(4096);
        ASSERT_TRUE(sleeper.Connect(port));
        std::string burst;
        for (int i = 0; i < 1000; ++i)
            burst += kQuery;
        std::atomic<bool> stop{false};
        std::thread asker([&] {
            for (int i = 0; i < 200 && !stop; ++i)
                if (!sleeper.Send(burst))
                    break;
        });
        EXPECT_TRUE(agent.WaitForOutput("peer does not read", 60s));
        stop = true;
        asker.join();
        ExpectServed(port);
    }

    // A peer that sends past the receive cap without a frame end.
    {
        CPeer flooder;
        ASSERT_TRUE(flooder.Connect(port));
        std::thread flood([&] { flooder.Send(std::string(std::size_t(5) << 20, 'x')); });
        EXPECT_TRUE(agent.WaitForOutput("bytes received without an end marker", 30s));
        flood.join();
        EXPECT_TRUE(flooder.WaitClosed());
        ExpectServed(port);
    }

    ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(agent.Pid()) <= baseline; }, 15s))
        << OpenDescriptors(agent.Pid()) << " descriptors open, " << baseline << " before";
    int status = -1;
    std::chrono::milliseconds elapsed{};
    EXPECT_TRUE(agent.Terminate(status, elapsed));
    EXPECT_EQ(status, 0);
}
