#pragma once

#include "hwn/tcp/AsyncSocket.h"

class CHwnTcpListenSocketCallback;

// The socket on which the agent waits for HWN's connections.
class CHwnTcpListenSocket final : public CAsyncSocket
{
public:
    explicit CHwnTcpListenSocket(CHwnTcpListenSocketCallback* callback);

    CHwnTcpListenSocketCallback* const callback;

protected:
    void OnAccept(int errorCode) override;
};
