#pragma once

#include <cstddef>
#include <memory>
#include <string>

class QSocketNotifier;
struct sockaddr_storage;

// A non-blocking POSIX stream socket whose events arrive on the Qt event loop of
// the thread that opened it: accept (listening socket), receive, send (writable
// again) and close. Derived classes override the notifications they need.
//
// Readiness is level-triggered: a readable socket keeps notifying until it is
// read, so OnReceive must read (or close). The write notification is off until
// SetWriteNotification(true) and should be on only while bytes wait to go out.
class CAsyncSocket
{
public:
    CAsyncSocket();
    // Closes the descriptor if it is still open.
    virtual ~CAsyncSocket();

    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // Opens a TCP listener on every local IPv4 interface at `port` (0 lets the
    // system choose) with address reuse, so a restart finds its port free at once.
    // With `ip6`, one dual-stack socket listens on every IPv6 and IPv4
    // interface instead (IPv4 peers then show as ::ffff:a.b.c.d).
    // On failure the socket stays closed and `error` names the failed step.
    bool Listen(int port, int backlog, std::string& error, bool ip6 = false);
    // Takes one pending connection into `connection`, which must be closed.
    // False with `errorCode` (errno) set when none could be taken.
    bool Accept(CAsyncSocket& connection, int& errorCode);

    // One recv of at most `length` bytes: the count, 0 when the peer has closed,
    // or -1 with `errorCode` (errno; EAGAIN when nothing is waiting).
    long Receive(char* data, std::size_t length, int& errorCode);
    // One send of at most `length` bytes: the count accepted, or -1 with
    // `errorCode` (EAGAIN when the send buffer is full). Never raises SIGPIPE.
    long Send(const char* data, std::size_t length, int& errorCode);

    void ShutdownSend();
    // Has the system probe a connection that has been silent for `idleSec`,
    // `probes` times `intervalSec` apart, and end it (as a failure) when the
    // peer's host does not answer: a host that lost its power or its network
    // sends no end, and the connection would otherwise stay open for good.
    // 0, or the system's error.
    int KeepAlive(int idleSec, int intervalSec, int probes);
    // Closes the descriptor and stops all notifications; safe to repeat.
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    // The local port (a listener opened on port 0 reports the chosen one), or 0.
    int LocalPort() const;
    // "address:port" of the peer ("[v6 address]:port" for IPv6), or "" when
    // unknown. A connection a listener accepted knows it to the end, closed
    // or reset.
    std::string PeerName() const;
    // The peer's address into `address` (room for any family); false when unknown.
    bool PeerAddress(sockaddr_storage& address) const;

    // Whether one of this socket's notifications is running: an owner must not
    // delete the socket then (its handler is still on the stack).
    bool InNotification() const { return m_notifying > 0; }

    void SetWriteNotification(bool enabled);
    void SetReadNotification(bool enabled);

protected:
    // A listener has a connection waiting.
    virtual void OnAccept(int errorCode);
    // Bytes are waiting; call Receive.
    virtual void OnReceive(int errorCode);
    // The socket can take bytes again (only while the write notification is on).
    virtual void OnSend(int errorCode);
    // The peer closed (errorCode 0) or the connection failed (errno). All
    // notifications are already off; the descriptor is still open.
    virtual void OnClose(int errorCode);

private:
    void Attach(int fd, bool listening);
    void HandleReadable();
    void HandleWritable();

    int m_fd = -1;
    std::string m_peerName; // as accepted, for a connection a listener accepted
    bool m_listening = false;
    int m_notifying = 0;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
};

// errno as text ("Connection reset by peer").
std::string SocketErrorText(int errorCode);
