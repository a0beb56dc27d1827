/*
 * Drives a non-blocking loopback TCP client that plays HWN's side of the link to the agent.
 * Connect, Write and the Wait methods poll the socket without blocking and spin the Qt event loop
 * through WaitUntil, so an agent on this thread can accept and answer meanwhile. Pump moves
 * arrived bytes into partial and cuts them into frames at each end marker. Close, Reset and Vanish
 * end the link with a normal close, a reset, or nothing sent.
 */
#include "tests/support/HwnTcpPeer.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include "tests/support/Wait.h"

namespace
{
// Written out here rather than taken from the agent, so a wrong marker there shows.
const std::string_view kMarker = "<_HWN_HWA_DATA_EOF_>";
}

// Binding port 0 lets the kernel pick a port, which getsockname reads back. The port is only free
// at that moment, so another process may take it before it is used.
int CHwnTcpPeer::FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The buffer size is set before connecting, because the receive window is negotiated when the
// connection is set up.
CHwnTcpPeer::CHwnTcpPeer(int receiveBufferSize)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && receiveBufferSize > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize);
}

CHwnTcpPeer::~CHwnTcpPeer()
{
    Close();
}

bool CHwnTcpPeer::Connect(int port)
{
    if (m_fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // TCP_NODELAY makes small frames leave at once instead of being held back to merge with later
    // writes.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    // Non-blocking, with the event loop spinning meanwhile: the agent in this
    // thread must be free to accept while we wait.
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        if (errno != EINPROGRESS)
            return false;
        // Writable means the connect finished, either way; SO_ERROR then tells whether it failed.
        pollfd request{m_fd, POLLOUT, 0};
        if (!WaitUntil([&] { return ::poll(&request, 1, 0) > 0; }))
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    // Give the agent a chance to accept at once; tests that open many connections
    // still wait for the accept themselves.
    QCoreApplication::processEvents();
    return true;
}

bool CHwnTcpPeer::Write(std::string_view bytes, std::chrono::milliseconds limit)
{
    // offset outlives each run of the lambda, so a later round resumes where a full socket
    // stopped.
    std::size_t offset = 0;
    return WaitUntil(
        [&] {
            while (offset < bytes.size())
            {
                const ssize_t sent = ::send(m_fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
                // EAGAIN makes the lambda return false, and WaitUntil retries later. Any other
                // error ends the wait early, and the offset check then returns false.
                if (sent < 0)
                    return errno != EAGAIN && errno != EINTR; // give up on a dead connection
                offset += static_cast<std::size_t>(sent);
            }
            return true;
        },
        limit) && offset == bytes.size();
}

bool CHwnTcpPeer::SendFrame(std::string_view text)
{
    std::string bytes(text);
    bytes.append(kMarker);
    return Write(bytes);
}

bool CHwnTcpPeer::Pump(std::size_t maxBytes)
{
    if (closed || m_fd < 0)
        return false;
    char data[65536];
    std::size_t taken = 0;
    while (taken < maxBytes)
    {
        // Reads in chunks of up to 64 KiB until maxBytes; e.g. maxBytes 100000 reads at most
        // 65536, then 34464.
        const std::size_t want = std::min(sizeof data, maxBytes - taken);
        const ssize_t count = ::recv(m_fd, data, want, 0);
        // recv returning 0 means the agent closed the connection; other errors except EAGAIN and
        // EINTR also count as closed.
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR))
        {
            closed = true;
            break;
        }
        if (count < 0)
            break;
        taken += static_cast<std::size_t>(count);
        partial.append(data, static_cast<std::size_t>(count));
    }
    // Each complete frame is split off, and bytes after the last marker wait in partial. Example:
    // "a", marker, "b" gives frame "a" and leaves partial "b". Splitting also runs after a close.
    for (std::size_t marker = partial.find(kMarker); marker != std::string::npos; marker = partial.find(kMarker))
    {
        frames.push_back(partial.substr(0, marker));
        partial.erase(0, marker + kMarker.size());
    }
    return !closed;
}

bool CHwnTcpPeer::WaitFrames(std::size_t count, std::chrono::milliseconds limit)
{
    return WaitUntil(
        [&] {
            Pump();
            return frames.size() >= count;
        },
        limit);
}

bool CHwnTcpPeer::WaitClosed(std::chrono::milliseconds limit)
{
    return WaitUntil([&] { return !Pump(); }, limit);
}

void CHwnTcpPeer::Reset()
{
    if (m_fd < 0)
        return;
    // Linger on with a zero timeout makes close drop unsent data and send a reset.
    const linger abort{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

bool CHwnTcpPeer::Vanish()
{
    const int on = 1;
    // Setting TCP_REPAIR fails without CAP_NET_ADMIN; the socket is then left open and untouched.
    if (m_fd < 0 || ::setsockopt(m_fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
        return false;
    Close();
    return true;
}

void CHwnTcpPeer::Close()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}
