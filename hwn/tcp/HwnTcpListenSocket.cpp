/*
 * Forwards each accept notification of the listening socket, with its error code, to the owning
 * callback.
 */
#include "hwn/tcp/HwnTcpListenSocket.h"

#include "hwn/tcp/HwnTcpListenSocketCallback.h"

CHwnTcpListenSocket::CHwnTcpListenSocket(CHwnTcpListenSocketCallback* callback)
    : callback(callback)
{
}

void CHwnTcpListenSocket::OnAccept(int errorCode)
{
    callback->OnSocketAccept(*this, errorCode);
}
