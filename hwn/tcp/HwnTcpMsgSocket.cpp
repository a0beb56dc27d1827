#include "hwn/tcp/HwnTcpMsgSocket.h"

#include <algorithm>
#include <cerrno>

#include "core/JsonText.h"
#include "core/TextEncoding.h"
#include "hwn/tcp/HwnTcpFraming.h"
#include "hwn/tcp/HwnTcpMsgSocketCallback.h"

namespace
{
constexpr std::size_t kReceiveChunk = 4096;
// A buffer that once held a large frame gives its memory back when it empties,
// so thousands of idle connections stay small.
constexpr std::size_t kIdleBufferCapacity = 64 * 1024;

bool WouldBlock(int errorCode)
{
    return errorCode == EAGAIN || errorCode == EWOULDBLOCK;
}

void ReleaseIfLarge(std::string& buffer)
{
    if (buffer.empty() && buffer.capacity() > kIdleBufferCapacity)
        std::string().swap(buffer);
}
}

CHwnTcpMsgSocket::CHwnTcpMsgSocket(CHwnTcpMsgSocketCallback* callback)
    : callback(callback)
{
}

void CHwnTcpMsgSocket::SendJson(const Json::Value& value)
{
    if (!IsOpen())
        return;
    const std::string text = WriteJson(value);
    callback->OnSocketSend(*this, value, text);
    const std::string bytes = FrameHwnTcpMessage(text);
    m_pendingMessages.push_back(bytes.size());
    SendBytes(bytes.data(), bytes.size());
}

void CHwnTcpMsgSocket::SendBytes(const char* data, std::size_t length)
{
    if (!IsOpen())
        return;
    // Bytes leave in the order they were queued: new bytes go behind pending ones.
    if (length > 0)
        pendingSend.append(data, length);
    if (pendingSend.empty())
        return;
    int errorCode = 0;
    const long sent = Send(pendingSend.data(), pendingSend.size(), errorCode);
    if (sent < 0 && !WouldBlock(errorCode))
    {
        Drop("send fail: " + SocketErrorText(errorCode), false);
        return;
    }
    if (sent > 0)
    {
        pendingSend.erase(0, static_cast<std::size_t>(sent));
        // Which messages have now left whole.
        std::size_t left = static_cast<std::size_t>(sent);
        std::size_t whole = 0;
        while (left > 0 && !m_pendingMessages.empty())
        {
            std::size_t& rest = m_pendingMessages.front();
            const std::size_t taken = std::min(rest, left);
            rest -= taken;
            left -= taken;
            if (rest == 0)
            {
                m_pendingMessages.pop_front();
                ++whole;
            }
        }
        if (whole > 0)
            callback->OnSocketMessagesSent(*this, whole);
    }
    ReleaseIfLarge(pendingSend);
    if (pendingSend.size() > kPendingSendLimit)
    {
        Drop("peer does not read: more than " + std::to_string(kPendingSendLimit) + " bytes waiting to be sent",
             true);
        return;
    }
    SetWriteNotification(!pendingSend.empty());
}

void CHwnTcpMsgSocket::OnReceive(int)
{
    char data[kReceiveChunk];
    int errorCode = 0;
    const long count = Receive(data, sizeof data, errorCode);
    if (count <= 0)
        return; // the end of the stream or a failure comes as OnClose
    receiveBuffer.append(data, static_cast<std::size_t>(count));

    HwnTcpFrames split = SplitHwnTcpFrames(receiveBuffer, m_scanned);
    receiveBuffer.erase(0, split.consumed);
    ReleaseIfLarge(receiveBuffer);
    m_scanned = receiveBuffer.size();
    if (receiveBuffer.size() > kReceiveBufferLimit)
    {
        Drop("more than " + std::to_string(kReceiveBufferLimit) + " bytes received without an end marker", true);
        return;
    }
    if (split.frames.empty())
        return;

    // Each frame is handled completely (every task, every reply) before the next.
    // A handler may close this connection; the owner then deletes it only later,
    // so checking IsOpen here is safe. Reading pauses meanwhile, so that a nested
    // event loop in a handler cannot slip later bytes in ahead of these frames.
    SetReadNotification(false);
    for (const std::string& frame : split.frames)
    {
        // The frame as text: bytes that are not UTF-8 become U+FFFD, so
        // nothing malformed reaches a task, a log line or the robot.
        callback->OnSocketReceive(*this, DecodeWireText(frame));
        if (!IsOpen())
            return;
    }
    SetReadNotification(true);
}

void CHwnTcpMsgSocket::OnSend(int)
{
    SendBytes(nullptr, 0);
}

void CHwnTcpMsgSocket::OnClose(int errorCode)
{
    callback->OnSocketClose(*this, errorCode);
}

void CHwnTcpMsgSocket::Drop(const std::string& reason, bool overBound)
{
    const std::string peer = PeerName();
    Close();
    callback->OnSocketDrop(*this, "connection " + (peer.empty() ? std::string("?") : peer) + " closed: " + reason,
                           overBound);
}
