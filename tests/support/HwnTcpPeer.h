#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Plays HWN's side of the TCP link in tests: a loopback client that writes raw
// bytes or frames and collects the agent's replies. It never blocks: waiting
// spins the Qt event loop, so an agent on the same thread keeps working.
class CHwnTcpPeer final
{
public:
    // `receiveBufferSize` > 0 shrinks the socket's receive buffer (a slow reader).
    explicit CHwnTcpPeer(int receiveBufferSize = 0);
    ~CHwnTcpPeer();

    CHwnTcpPeer(const CHwnTcpPeer&) = delete;
    CHwnTcpPeer& operator=(const CHwnTcpPeer&) = delete;

    // A loopback port free at the moment of asking.
    static int FreePort();

    bool Connect(int port);
    // Writes every byte, spinning the event loop while the socket is full.
    bool Write(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // `text` followed by the end marker.
    bool SendFrame(std::string_view text);
    // Takes what has arrived, at most `maxBytes`; false once the agent has closed.
    bool Pump(std::size_t maxBytes = 1 << 20);
    // Spins until `count` complete frames have arrived.
    bool WaitFrames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Spins until the agent closes the connection.
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Close();
    // Closes with a reset, as a peer that crashed or gave up does.
    void Reset();
    // Forgets the connection without a word, as a host that lost its power
    // does: in TCP repair mode the close sends nothing, and the system then
    // answers anything more from the agent with a reset. Needs CAP_NET_ADMIN;
    // false without it.
    bool Vanish();

    std::vector<std::string> frames; // complete frames received, without their markers
    std::string partial;             // bytes received after the last marker
    bool closed = false;             // the agent closed the connection

private:
    int m_fd = -1;
};
