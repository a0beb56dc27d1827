#pragma once

class CHwnTcpListenSocket;

// Implemented by the owner of the listening socket (the TCP service).
class CHwnTcpListenSocketCallback
{
public:
    // A connection is waiting to be accepted; called on the agent's thread from
    // the listener's notification. `errorCode` is 0 or the socket's errno.
    virtual void OnSocketAccept(CHwnTcpListenSocket& listenSocket, int errorCode) = 0;

protected:
    // Not deleted through this interface: the service owns itself.
    ~CHwnTcpListenSocketCallback() = default;
};
