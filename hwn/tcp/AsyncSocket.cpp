/*
 * Runs non-blocking POSIX TCP sockets on Qt's event loop. Listen or Accept creates a descriptor
 * and hands it to Attach, which connects QSocketNotifiers to HandleReadable and HandleWritable.
 * Those handlers turn readiness into the virtual OnAccept, OnReceive, OnSend or OnClose
 * notifications that derived classes override. While a handler runs, m_notifying stays above zero,
 * which lets an owner check InNotification before deleting the socket. Close disables the
 * notifiers before it releases the descriptor.
 */
#include "hwn/tcp/AsyncSocket.h"

#include "hwn/tcp/PeerAllowList.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace
{
// Counts the notifications of one socket that are on the stack.
class NotificationScope
{
public:
    // The constructor raises the count and the destructor lowers it, so the count comes back down
    // on every return path of a handler.
    explicit NotificationScope(int& depth)
        : m_depth(depth)
    {
        ++m_depth;
    }
    ~NotificationScope() { --m_depth; }

    NotificationScope(const NotificationScope&) = delete;
    NotificationScope& operator=(const NotificationScope&) = delete;

private:
    int& m_depth;
};

// Gives "step: reason", for example "bind: Address already in use".
std::string StepError(const char* step, int errorCode)
{
    return std::string(step) + ": " + SocketErrorText(errorCode);
}
}

std::string SocketErrorText(int errorCode)
{
    char buffer[256];
    // The GNU strerror_r returns its text, which may not be `buffer`.
    return strerror_r(errorCode, buffer, sizeof buffer);
}

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket()
{
    Close();
}

bool CAsyncSocket::Listen(int port, int backlog, std::string& error, bool ip6)
{
    // An earlier descriptor is closed first. Attach later replaces the old notifiers, so nothing
    // keeps watching the old number.
    Close();
    // Non-blocking, so accept, recv and send never stall the event loop; close-on-exec keeps the
    // descriptor out of programs started with exec.
    const int fd = ::socket(ip6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = StepError("socket", errno);
        return false;
    }
    const int on = 1;
    // Each failure path below closes `fd` itself, because m_fd is only set by Attach at the end;
    // the object therefore stays closed.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    {
        error = StepError("setsockopt SO_REUSEADDR", errno);
        ::close(fd);
        return false;
    }
    int bound;
    if (ip6)
    {
        // Both families on one socket, whatever the system's default says.
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        {
            error = StepError("setsockopt IPV6_V6ONLY", errno);
            ::close(fd);
            return false;
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    else
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0)
    {
        error = StepError("bind", errno);
        ::close(fd);
        return false;
    }
    if (::listen(fd, backlog) != 0)
    {
        error = StepError("listen", errno);
        ::close(fd);
        return false;
    }
    // A listener gets only a read notifier: readable means a connection is waiting.
    Attach(fd, true);
    return true;
}

bool CAsyncSocket::Accept(CAsyncSocket& connection, int& errorCode)
{
    // Refusing an open `connection` means its descriptor and notifiers are never overwritten while
    // live.
    if (!m_listening || connection.IsOpen())
    {
        errorCode = EINVAL;
        return false;
    }
    // The peer's address is kept from here: once the peer has reset the
    // connection the system no longer tells it, and the line that says so
    // should still name it.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // accept4 makes the new descriptor non-blocking and close-on-exec in the same call.
    const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
    {
        errorCode = errno;
        return false;
    }
    connection.Attach(fd, false);
    // Other address families leave m_peerName empty, and PeerName then falls back to getpeername.
    if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)
        connection.m_peerName = PeerAddressText(reinterpret_cast<const sockaddr*>(&peer));
    return true;
}

long CAsyncSocket::Receive(char* data, std::size_t length, int& errorCode)
{
    if (!IsOpen())
    {
        errorCode = EBADF;
        return -1;
    }
    ssize_t count;
    do
        count = ::recv(m_fd, data, length, 0);
    while (count < 0 && errno == EINTR);
    if (count < 0)
        errorCode = errno;
    return static_cast<long>(count);
}

long CAsyncSocket::Send(const char* data, std::size_t length, int& errorCode)
{
    if (!IsOpen())
    {
        errorCode = EBADF;
        return -1;
    }
    ssize_t count;
    do
        count = ::send(m_fd, data, length, MSG_NOSIGNAL);
    while (count < 0 && errno == EINTR);
    if (count < 0)
        errorCode = errno;
    return static_cast<long>(count);
}

void CAsyncSocket::ShutdownSend()
{
    if (IsOpen())
        ::shutdown(m_fd, SHUT_WR);
}

void CAsyncSocket::Close()
{
    // Notifiers stop before the descriptor goes: a notifier must never watch a
    // number that the system may hand to another socket. They are only disabled,
    // not deleted, because Close may run inside one of their own signals; the
    // destructor (never called from a notification) deletes them.
    SetReadNotification(false);
    SetWriteNotification(false);
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
    m_listening = false;
}

int CAsyncSocket::KeepAlive(int idleSec, int intervalSec, int probes)
{
    if (!IsOpen())
        return EBADF;
    const int on = 1;
    // SO_KEEPALIVE comes last, so probing starts with the timings already set. The loop stops at
    // the first refused option and returns its errno; options set before it stay set.
    const struct
    {
        int level;
        int name;
        int value;
    } options[] = {{IPPROTO_TCP, TCP_KEEPIDLE, idleSec},
                   {IPPROTO_TCP, TCP_KEEPINTVL, intervalSec},
                   {IPPROTO_TCP, TCP_KEEPCNT, probes},
                   {SOL_SOCKET, SO_KEEPALIVE, on}};
    for (const auto& option : options)
        if (::setsockopt(m_fd, option.level, option.name, &option.value, sizeof option.value) != 0)
            return errno;
    return 0;
}

int CAsyncSocket::LocalPort() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (!IsOpen() || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // Any family other than IPv6 is read as IPv4; both keep the port at the same offset in network
    // order.
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

bool CAsyncSocket::PeerAddress(sockaddr_storage& address) const
{
    // Zeroed first, so a false result leaves no stale address behind.
    address = sockaddr_storage{};
    socklen_t length = sizeof address;
    return IsOpen() && ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

std::string CAsyncSocket::PeerName() const
{
    // The name saved at accept wins, because getpeername fails once the peer has reset the
    // connection.
    if (!m_peerName.empty())
        return m_peerName;
    sockaddr_storage address{};
    if (!PeerAddress(address))
        return {};
    return PeerAddressText(reinterpret_cast<const sockaddr*>(&address));
}

void CAsyncSocket::SetWriteNotification(bool enabled)
{
    // Before Attach, or for a listener's write side, the notifier is null and the call does
    // nothing.
    if (m_writeNotifier && m_writeNotifier->isEnabled() != enabled)
        m_writeNotifier->setEnabled(enabled);
}

void CAsyncSocket::SetReadNotification(bool enabled)
{
    if (m_readNotifier && m_readNotifier->isEnabled() != enabled)
        m_readNotifier->setEnabled(enabled);
}

// The default notifications ignore the event. Because readiness is level-triggered, an unread
// socket would keep notifying.
void CAsyncSocket::OnAccept(int)
{
}

void CAsyncSocket::OnReceive(int)
{
}

void CAsyncSocket::OnSend(int)
{
}

void CAsyncSocket::OnClose(int)
{
}

void CAsyncSocket::Attach(int fd, bool listening)
{
    m_fd = fd;
    m_listening = listening;
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The notifier is the connection's context, so deleting the notifier also ends the connection.
    // The lambda captures `this`, so the notifier must not outlive the socket, which its
    // unique_ptr ensures.
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, m_readNotifier.get(),
                     [this] { HandleReadable(); });
    if (!listening)
    {
        m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        // Stays off until a derived class has bytes queued, otherwise every idle writable moment
        // would call OnSend.
        m_writeNotifier->setEnabled(false);
        QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, m_writeNotifier.get(),
                         [this] { HandleWritable(); });
    }
}

void CAsyncSocket::HandleReadable()
{
    // A notification that arrives after Close finds m_fd at −1 and does nothing.
    if (m_fd < 0)
        return;
    const NotificationScope scope(m_notifying);
    if (m_listening)
    {
        OnAccept(0);
        return;
    }
    // A readable socket holds either data or the end of the stream (or an error);
    // a one-byte peek tells them apart without taking anything, so the close is
    // reported only once every byte before it has been received.
    char probe;
    ssize_t count;
    do
        count = ::recv(m_fd, &probe, 1, MSG_PEEK);
    while (count < 0 && errno == EINTR);
    if (count > 0)
    {
        OnReceive(0);
        return;
    }
    // A count of 0 means the peer closed cleanly (errorCode 0). EAGAIN is a wake-up with nothing
    // to read and leaves the notifications on.
    const int errorCode = count == 0 ? 0 : errno;
    if (errorCode == EAGAIN || errorCode == EWOULDBLOCK)
        return;
    // Both notifiers go off before OnClose, so the level-triggered end of stream is reported once.
    // The descriptor stays open for the handler.
    SetReadNotification(false);
    SetWriteNotification(false);
    OnClose(errorCode);
}

void CAsyncSocket::HandleWritable()
{
    if (m_fd < 0)
        return;
    const NotificationScope scope(m_notifying);
    OnSend(0);
}
