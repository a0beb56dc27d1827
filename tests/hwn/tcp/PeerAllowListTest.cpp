// [HwnTcpService] allow-from: the pure parse-and-match functions as a table of
// addresses, then the listener closing a connection from elsewhere before it
// reads a byte, with one log line naming the peer and a counter in /metrics.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/KemvarAgent.h"
#include "core/MetricsText.h"
#include "hwn/tcp/PeerAllowList.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
// One case of the table: the raw allow-from text exactly as it would sit in the settings, spaces
// and empty entries included, the peer as text, and the verdict expected for that peer.
struct Row
{
    const char* allowFrom;
    const char* peer;
    bool allowed;
};

// Every row: the setting, a peer address, whether that peer may connect.
const Row kTable[] = {
    // Empty: everyone, as before the setting existed.
    {"", "10.1.2.3", true},
    {"  ,  ", "fd00::1", true},
    // Single IPv4 addresses.
    {"10.1.2.3", "10.1.2.3", true},
    {"10.1.2.3", "10.1.2.4", false},
    {" 10.1.2.3 , 10.1.2.9 ", "10.1.2.9", true},
    // IPv4 blocks, host bits in the entry ignored.
    {"192.168.10.0/24", "192.168.10.255", true},
    {"192.168.10.0/24", "192.168.11.0", false},
    {"192.168.10.77/24", "192.168.10.1", true},
    {"10.0.0.0/8", "10.255.255.255", true},
    {"10.0.0.0/8", "11.0.0.0", false},
    {"172.16.0.0/12", "172.31.255.254", true},
    {"172.16.0.0/12", "172.32.0.1", false},
    {"10.1.2.3/32", "10.1.2.3", true},
    {"0.0.0.0/0", "203.0.113.9", true},
    {"0.0.0.0/0", "2001:db8::1", false},
    // IPv6 addresses and blocks.
    {"::1", "::1", true},
    {"::1", "127.0.0.1", false},
    {"fd00::/8", "fd12:3456::9", true},
    {"fd00::/8", "fe80::1", false},
    {"2001:db8:aa::/48", "2001:db8:aa:ffff::1", true},
    {"2001:db8:aa::/48", "2001:db8:ab::1", false},
    {"2001:db8::1/127", "2001:db8::0", true},
    {"::/0", "2001:db8::1", true},
    {"::/0", "10.0.0.1", false},
    // An IPv4 peer on a dual-stack listener shows as ::ffff:a.b.c.d.
    {"10.1.2.3", "::ffff:10.1.2.3", true},
    {"10.0.0.0/8", "::ffff:10.200.0.1", true},
    {"10.0.0.0/8", "::ffff:11.0.0.1", false},
    {"::ffff:10.1.2.3", "10.1.2.3", true},
    {"::ffff:10.0.0.0/104", "10.9.9.9", true},
    // Mixed lists.
    {"10.1.2.3, fd00::/8", "fd00::5", true},
    {"10.1.2.3, fd00::/8", "10.1.2.3", true},
    {"10.1.2.3, fd00::/8", "192.0.2.1", false},
    // Mistakes restrict without allowing: a typo never opens the port.
    {"10.1.2.300", "10.1.2.3", false},
    {"10.1.2.3/33", "10.1.2.3", false},
    {"hwn.hospital.local", "10.1.2.3", false},
    {"10.1.2.3/", "10.1.2.3", false},
    {"fe80::1%eth0", "fe80::1", false},
    {"bogus, 10.1.2.3", "10.1.2.3", true},
    {"bogus, 10.1.2.3", "10.1.2.4", false},
};

// Each row is checked twice, once by the peer's text and once by a socket address built from the
// same text, so both IsPeerAllowed overloads must agree with the table.
TEST(PeerAllowList, TableOfAddresses)
{
    for (const Row& row : kTable)
    {
        // Without this trace, a failure inside the loop would not say which row failed.
        SCOPED_TRACE(std::string("allow-from=\"") + row.allowFrom + "\" peer " + row.peer);
        // Parse messages are collected but not checked here;
        // NamesEveryBadEntryAndDescribesTheGoodOnes checks them.
        std::vector<std::string> errors;
        const PeerAllowList list = ParsePeerAllowList(row.allowFrom, errors);
        EXPECT_EQ(IsPeerAllowed(list, std::string(row.peer)), row.allowed);

        // The same through a socket address, as the listener sees the peer.
        sockaddr_storage address{};
        if (inet_pton(AF_INET, row.peer, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1)
            address.ss_family = AF_INET;
        else
        {
            // A peer that parses in neither family is a mistake in the table, not a verdict.
            // ASSERT returns from the whole test, so the later rows are skipped.
            ASSERT_EQ(inet_pton(AF_INET6, row.peer, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr), 1);
            address.ss_family = AF_INET6;
        }
        // The port stays zero from the zeroed storage. Only the family and address are set, and
        // the verdict must match the text form.
        EXPECT_EQ(IsPeerAllowed(list, reinterpret_cast<const sockaddr*>(&address)), row.allowed);
    }
}

TEST(PeerAllowList, NamesEveryBadEntryAndDescribesTheGoodOnes)
{
    std::vector<std::string> errors;
    const PeerAllowList list = ParsePeerAllowList("10.0.0.1, 300.1.1.1, 192.168.1.9/24,, ::1, fd00::/8, x/99", errors);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("\"300.1.1.1\""), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("\"x/99\""), std::string::npos) << errors[1];
    // The list has valid entries, so it restricts. The table shows that a list made only of bad
    // entries also denies every peer.
    EXPECT_TRUE(list.restricted);
    EXPECT_EQ(DescribePeerAllowList(list), "10.0.0.1, 192.168.1.0/24, ::1, fd00::/8");
}

// A mapped IPv4 peer prints as dotted text with a plain ":port". A real IPv6 address is bracketed,
// so the colon before the port cannot be read as part of the address.
TEST(PeerAllowList, PeerTextShowsMappedAddressesAsIpv4)
{
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(4321);
    // The literals are known to parse, so the return values are not checked.
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
    EXPECT_EQ(PeerAddressText(reinterpret_cast<const sockaddr*>(&mapped)), "192.0.2.7:4321");
    // The same struct is reused, and only the address changes. The port is still 4321 in the
    // second expectation.
    inet_pton(AF_INET6, "2001:db8::7", &mapped.sin6_addr);
    EXPECT_EQ(PeerAddressText(reinterpret_cast<const sockaddr*>(&mapped)), "[2001:db8::7]:4321");
}

// A plain IPv6 client of the agent's port, non-blocking so the agent on this
// thread can accept while it connects.
class CIpv6Peer final
{
public:
    // If socket fails, m_fd is -1. The later connect then fails, so Connect returns false and the
    // constructor needs no check of its own.
    CIpv6Peer()
        : m_fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
    }
    // Only a descriptor that was actually opened is closed.
    ~CIpv6Peer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Returns true only once the non-blocking connect to ::1 has finished with no error pending on
    // the socket.
    bool Connect(int port)
    {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        // EINPROGRESS is the normal answer for a non-blocking connect. Any other error fails at
        // once.
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
            return false;
        // POLLOUT is set when the connect finishes, whether it worked or not. The timeout of 0
        // keeps each WaitUntil check from blocking.
        pollfd request{m_fd, POLLOUT, 0};
        if (!WaitUntil([&] { return ::poll(&request, 1, 0) > 0; }))
            return false;
        // SO_ERROR says which way the connect went. A refused connect leaves a nonzero code, and
        // the IPv4-only default listener test relies on that to get false.
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    // MSG_NOSIGNAL keeps a send to a closed socket from raising SIGPIPE, which would end the test
    // process. A return of 0 or -1 counts as failure.
    bool Send(const std::string& bytes) { return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }

    // Until the agent closes the connection (a read of 0 bytes or a reset).
    bool WaitClosed()
    {
        return WaitUntil(
            [&]
            {
                char byte;
                // One byte is read per check. A byte of data returns false, and the wait tries
                // again.
                const ssize_t count = ::recv(m_fd, &byte, 1, 0);
                // EAGAIN and EWOULDBLOCK mean the socket is still open with nothing to read. Any
                // other error, such as a reset, counts as closed, just as a zero-byte read does.
                return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            });
    }

private:
    // -1 when socket creation failed.
    int m_fd;
};

// The request and its end-of-frame text are sent as raw bytes in one write, because CIpv6Peer has
// no SendFrame.
const char* const kFrame = "{\"_API_NAME\":\"RBT_GetRobotAgentInfo\"}<_HWN_HWA_DATA_EOF_>";

// Matches a substring anywhere in a line, but only among lines logged under "HwnTcp".
bool HasLineContaining(const CRecordingHost& host, const std::string& part)
{
    for (const std::string& line : host.LinesOf("HwnTcp"))
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}
}

TEST(HwnTcpAllowFrom, ClosesAConnectionFromElsewhereBeforeReadingAByte)
{
    CRecordingHost host;
    host.settings["HwnTcpService/port"] = "0";
    host.settings["HwnTcpService/allow-from"] = "10.0.0.0/8, fd00::/8";
    CKemvarAgent agent(&host);
    agent.tcpService.Initialize();
    const int port = agent.tcpService.listenSocket.LocalPort();
    ASSERT_GT(port, 0);
    // The startup line shows the list as DescribePeerAllowList formats it, with entries joined by
    // ", ".
    EXPECT_TRUE(HasLineContaining(host, "log : HWN may connect only from 10.0.0.0/8, fd00::/8"));

    CHwnTcpPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    // A frame is sent before the close, so the test can show that it was never read.
    peer.SendFrame("{\"_API_NAME\":\"RBT_GetRobotAgentInfo\"}");
    ASSERT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(peer.frames.empty());
    EXPECT_TRUE(HasLineContaining(host, "log : connection from 127.0.0.1:"));
    EXPECT_TRUE(HasLineContaining(host, " closed: not in allow-from"));
    // rfind(prefix, 0) == 0 is a starts-with test. A line beginning "receive" would mean the agent
    // read bytes from the refused peer.
    for (const std::string& line : host.LinesOf("HwnTcp"))
        EXPECT_NE(line.rfind("receive", 0), 0u) << "a byte of a refused peer was read: " << line;
    // A refused connection counts only in notAllowed. It is not counted as accepted, and no
    // message socket is kept for it.
    EXPECT_EQ(agent.stats.tcp.notAllowed, 1u);
    EXPECT_EQ(agent.stats.tcp.connectionsAccepted, 0u);
    EXPECT_TRUE(agent.tcpService.msgSockets.empty());
    // The trailing newline makes the match exact, so a value such as 10 would not pass as 1.
    EXPECT_NE(RenderPrometheusMetrics(agent).find("kemvar_tcp_connections_not_allowed_total 1\n"), std::string::npos);
    agent.Shutdown();
}

TEST(HwnTcpAllowFrom, AnAllowedPeerIsServedAsBefore)
{
    CRecordingHost host;
    host.settings["HwnTcpService/port"] = "0";
    host.settings["HwnTcpService/allow-from"] = "192.0.2.1, 127.0.0.0/8";
    CKemvarAgent agent(&host);
    agent.tcpService.Initialize();
    CHwnTcpPeer peer;
    ASSERT_TRUE(peer.Connect(agent.tcpService.listenSocket.LocalPort()));
    ASSERT_TRUE(peer.SendFrame("{\"_API_NAME\":\"none\"}"));
    // The receive line proves that bytes from an allowed peer were read and logged.
    ASSERT_TRUE(WaitUntil([&] { return HasLineContaining(host, "receive : {\"_API_NAME\":\"none\"}"); }));
    EXPECT_EQ(agent.stats.tcp.notAllowed, 0u);
    EXPECT_EQ(agent.stats.tcp.connectionsAccepted, 1u);
    agent.Shutdown();
}

TEST(HwnTcpAllowFrom, AMistypedListLetsNobodyIn)
{
    CRecordingHost host;
    host.settings["HwnTcpService/port"] = "0";
    // The single entry is invalid because 300 is above 255. The list is then restricted with
    // nothing valid in it, so every peer is refused.
    host.settings["HwnTcpService/allow-from"] = "127.0.0.300";
    CKemvarAgent agent(&host);
    agent.tcpService.Initialize();
    EXPECT_TRUE(HasLineContaining(host, "log : allow-from: \"127.0.0.300\" is not an IPv4 or IPv6 address"));
    EXPECT_TRUE(HasLineContaining(host, "log : HWN may connect only from nowhere (no valid entry)"));
    CHwnTcpPeer peer;
    ASSERT_TRUE(peer.Connect(agent.tcpService.listenSocket.LocalPort()));
    // No frame is sent, so the close comes from the allow check alone.
    ASSERT_TRUE(peer.WaitClosed());
    EXPECT_EQ(agent.stats.tcp.notAllowed, 1u);
    agent.Shutdown();
}

TEST(HwnTcpAllowFrom, Ip6ListensOnBothFamiliesAndMatchesEachPeer)
{
    CRecordingHost host;
    host.settings["HwnTcpService/port"] = "0";
    // With ip6 set to "1", one socket takes both families, and an IPv4 client shows up there as a
    // mapped IPv6 address.
    host.settings["HwnTcpService/ip6"] = "1";
    host.settings["HwnTcpService/allow-from"] = "::1";
    CKemvarAgent agent(&host);
    agent.tcpService.Initialize();
    const int port = agent.tcpService.listenSocket.LocalPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(agent.stats.tcp.listening);

    // IPv6 loopback is allowed and served.
    CIpv6Peer six;
    ASSERT_TRUE(six.Connect(port));
    ASSERT_TRUE(six.Send(kFrame));
    ASSERT_TRUE(
        WaitUntil([&] { return HasLineContaining(host, "receive : {\"_API_NAME\":\"RBT_GetRobotAgentInfo\"}"); }));

    // IPv4 loopback reaches the same socket (as ::ffff:127.0.0.1) and is not allowed.
    CHwnTcpPeer four;
    ASSERT_TRUE(four.Connect(port));
    ASSERT_TRUE(four.WaitClosed());
    // The mapped peer is logged as dotted IPv4 text, the same form PeerAddressText gives in the
    // test above.
    EXPECT_TRUE(HasLineContaining(host, "log : connection from 127.0.0.1:"));
    // One connection of each kind: the IPv6 peer was accepted and the IPv4 peer was refused.
    EXPECT_EQ(agent.stats.tcp.notAllowed, 1u);
    EXPECT_EQ(agent.stats.tcp.connectionsAccepted, 1u);
    agent.Shutdown();
}

TEST(HwnTcpAllowFrom, DefaultsKeepTodaysListenerAndAreWrittenBack)
{
    CRecordingHost host;
    host.settings["HwnTcpService/port"] = "0";
    CKemvarAgent agent(&host);
    agent.tcpService.Initialize();
    // Settings the host did not have are written back with their defaults: an empty allow-from and
    // ip6 "0".
    EXPECT_EQ(host.settings["HwnTcpService/allow-from"], "");
    EXPECT_EQ(host.settings["HwnTcpService/ip6"], "0");
    EXPECT_FALSE(agent.tcpService.allowFrom.restricted);
    // An unrestricted list logs nothing about allow-from.
    EXPECT_FALSE(HasLineContaining(host, "allow-from"));
    // IPv4 only, as before: an IPv6 client finds nobody there.
    CIpv6Peer six;
    // The listener takes IPv4 only, so a connect to ::1 is refused, and Connect reports that
    // through SO_ERROR.
    EXPECT_FALSE(six.Connect(agent.tcpService.listenSocket.LocalPort()));
    agent.Shutdown();
}
