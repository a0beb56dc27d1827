// Fuzzes what reaches the agent's TCP port: the input is the byte stream one
// peer sends over a real loopback connection, cut into frames by the HWN TCP
// service and offered, frame by frame, to every task of an initialized agent.
// After each input the connection must be gone from the agent: nothing a peer
// sends may keep a socket (or its buffers) alive once the peer has left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include "core/KemvarAgent.h"
#include "tests/fuzz/FuzzAgent.h"
#include "tests/fuzz/FuzzCheck.h"

namespace
{
constexpr std::chrono::seconds kSettleLimit{5};

CFuzzAgent* g_agent = nullptr;
int g_port = 0;

int Connect()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(fd >= 0, "no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(g_port));
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    FUZZ_CHECK(rc == 0 || errno == EINPROGRESS, "cannot connect to the agent");
    return fd;
}

// Reads and drops what the agent sent; false once the agent has closed.
bool Drain(int fd)
{
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count > 0)
            continue;
        if (count == 0)
            return false;
        return errno == EAGAIN || errno == EINTR; // ECONNRESET: closed too
    }
}
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    g_agent = new CFuzzAgent(0);
    g_agent->agent.Initialize();
    g_agent->agent.serviceStarted = true; // registration is not what this target is about
    g_port = g_agent->agent.tcpService.listenSocket.LocalPort();
    FUZZ_CHECK(g_port > 0, "the agent does not listen");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_agent->StartInput();
    const int fd = Connect();

    // Everything is sent, the agent reading and answering meanwhile, then the
    // sending side is closed as a peer that has said all it had would.
    const auto giveUp = std::chrono::steady_clock::now() + kSettleLimit;
    std::size_t sent = 0;
    bool open = true;
    while (sent < size && open && std::chrono::steady_clock::now() < giveUp)
    {
        const ssize_t count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (count > 0)
            sent += static_cast<std::size_t>(count);
        else if (count < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN)
            break; // the agent dropped the connection (a bound was passed)
        open = Drain(fd);
        g_agent->TickOnce();
    }
    ::shutdown(fd, SHUT_WR);
    while (open && std::chrono::steady_clock::now() < giveUp)
    {
        open = Drain(fd);
        g_agent->TickOnce();
    }
    ::close(fd);

    // The agent lets go of the connection once the peer has gone.
    while (!g_agent->agent.tcpService.msgSockets.empty() && std::chrono::steady_clock::now() < giveUp)
        g_agent->TickOnce();
    FUZZ_CHECK(g_agent->agent.tcpService.msgSockets.empty(), "a connection outlived its peer");
    return 0;
}
