#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include <json/value.h>

#include "hwn/tcp/AsyncSocket.h"

class CHwnTcpMsgSocketCallback;

// One connection from HWN: cuts the incoming bytes into frames and queues the
// outgoing ones until the peer takes them. Tasks answer on it only from within
// OnTcpMessage; the connection may be gone once that call returns.
class CHwnTcpMsgSocket final : public CAsyncSocket
{
public:
    // Bounds on what one peer can make the agent hold. Real messages are a few
    // kilobytes; a peer past either bound is dropped, alone.
    static constexpr std::size_t kReceiveBufferLimit = std::size_t(4) << 20;
    static constexpr std::size_t kPendingSendLimit = std::size_t(4) << 20;

    explicit CHwnTcpMsgSocket(CHwnTcpMsgSocketCallback* callback);

    // Writes `value` as JSON text, reports it to the owner, frames it and sends
    // what the socket takes now; the rest goes out on the next writable
    // notification, in order.
    void SendJson(const Json::Value& value);

    // Messages queued by SendJson that have not wholly left yet: when the
    // connection ends, these never reached HWN.
    std::size_t UnsentMessages() const { return m_pendingMessages.size(); }

    CHwnTcpMsgSocketCallback* const callback;
    std::string receiveBuffer; // bytes of the frame being received
    std::string pendingSend;   // queued bytes the socket has not taken yet

protected:
    void OnReceive(int errorCode) override;
    void OnSend(int errorCode) override;
    void OnClose(int errorCode) override;

private:
    // Queues bytes behind anything still pending and sends what the socket takes now.
    void SendBytes(const char* data, std::size_t length);
    void Drop(const std::string& reason, bool overBound);

    std::size_t m_scanned = 0; // leading bytes of receiveBuffer already searched for the marker
    // The bytes still to be sent of each message in pendingSend, oldest first.
    std::deque<std::size_t> m_pendingMessages;
};
