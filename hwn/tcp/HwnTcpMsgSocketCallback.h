#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

class CHwnTcpMsgSocket;

// Implemented by the owner of HWN connections (the TCP service). Every call
// comes on the agent's thread from a socket notification or a send. The owner
// must not destroy the socket inside any of these calls; it retires it and
// deletes it later.
class CHwnTcpMsgSocketCallback
{
public:
    // The peer closed the connection (errorCode 0) or it failed (errno).
    virtual void OnSocketClose(CHwnTcpMsgSocket& socket, int errorCode) = 0;
    // One complete incoming frame (UTF-8 text without the end marker, cut at its
    // first NUL). Frames of one read come one call each, in order.
    virtual void OnSocketReceive(CHwnTcpMsgSocket& socket, const std::string& text) = 0;
    // An outgoing message (`text` is `message` written out), before its end
    // marker is added and it is queued.
    virtual void OnSocketSend(CHwnTcpMsgSocket& socket, const Json::Value& message, const std::string& text) = 0;
    // `count` queued messages have wholly left for the peer.
    virtual void OnSocketMessagesSent(CHwnTcpMsgSocket& socket, std::size_t count) = 0;
    // The connection gave up on its peer and is already closed: a buffer went
    // over its bound (`overBound`) or a send failed; `reason` says which. The
    // owner forgets it as on a close.
    virtual void OnSocketDrop(CHwnTcpMsgSocket& socket, const std::string& reason, bool overBound) = 0;

protected:
    ~CHwnTcpMsgSocketCallback() = default;
};
