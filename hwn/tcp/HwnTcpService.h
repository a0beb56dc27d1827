#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/JournalRecord.h"
#include "hwn/tcp/HwnTcpListenSocket.h"
#include "hwn/tcp/HwnTcpListenSocketCallback.h"
#include "hwn/tcp/HwnTcpMsgSocket.h"
#include "hwn/tcp/HwnTcpMsgSocketCallback.h"
#include "hwn/tcp/PeerAllowList.h"

class CKemvarAgent;
class QTimer;

// The agent's TCP listener for HWN: HWN connects, pushes framed JSON requests
// and gets its replies on the same connection. Every frame that parses is
// offered to every task; the tasks answer through SendReply or SendJson.
class CHwnTcpService final : public CHwnTcpListenSocketCallback, public CHwnTcpMsgSocketCallback
{
public:
    explicit CHwnTcpService(CKemvarAgent* agent);
    ~CHwnTcpService();

    CHwnTcpService(const CHwnTcpService&) = delete;
    CHwnTcpService& operator=(const CHwnTcpService&) = delete;

    // Reads the settings and listens; the outcome is only logged. There is no
    // retry: a taken port leaves the agent without a listener until restarted.
    void Initialize();
    // Closes every connection and the listener; safe to repeat.
    void Shutdown();

    // "RESULT", "MESSAGE" and "TIME_STAMP" (local time to the second plus ":0000").
    static void FillReplyFields(Json::Value& reply, const std::string& result, const std::string& message = {});
    // The plain reply: the fields above and "DATA" holding one null.
    static void SendReply(CHwnTcpMsgSocket& socket, const std::string& result, const std::string& message = {});

    void OnSocketAccept(CHwnTcpListenSocket& listenSocket, int errorCode) override;
    void OnSocketClose(CHwnTcpMsgSocket& socket, int errorCode) override;
    void OnSocketReceive(CHwnTcpMsgSocket& socket, const std::string& text) override;
    void OnSocketSend(CHwnTcpMsgSocket& socket, const Json::Value& message, const std::string& text) override;
    void OnSocketMessagesSent(CHwnTcpMsgSocket& socket, std::size_t count) override;
    // A journal event for a connection that ended badly, naming replies it never sent.
    void RecordClosed(CHwnTcpMsgSocket& socket, const std::string& reason);
    void OnSocketDrop(CHwnTcpMsgSocket& socket, const std::string& reason, bool overBound) override;

    CKemvarAgent* const agent;
    std::string ip; // stored for the settings file; the listener binds every interface
    int port = 0;
    std::string outerIp; // the address HWN is told to connect to
    int outerPort = 0;
    int maxConnections = 0; // open connections at most; one more is closed on arrival
    bool ip6 = false;        // listen on IPv6 as well as IPv4
    int keepAliveSec = 0;    // silence after which a connection's peer is probed; 0 = never
    PeerAllowList allowFrom; // setting allow-from; not restricted = every peer
    CHwnTcpListenSocket listenSocket;
    std::vector<std::unique_ptr<CHwnTcpMsgSocket>> msgSockets; // live connections, oldest first

private:
    // allow-from: true when the peer of a just-accepted connection may stay;
    // otherwise closes it before any byte is read, logs the peer and counts it.
    bool AdmitPeer(CHwnTcpMsgSocket& socket);
    // The journal record of a frame, stamped now (no time when the journal is
    // closed); `message` is the parsed frame when there is one.
    JournalRecord FrameRecord(CHwnTcpMsgSocket& socket, const char* direction, const char* kind,
                              const Json::Value* message, const std::string& text);
    void Retire(CHwnTcpMsgSocket& socket);
    void DeleteRetired();

    // The API and patient of the frame being handled, for the records of the
    // replies it causes; empty between frames.
    std::string m_frameApi;
    std::string m_framePatient;
    // Closed connections wait here until no notification of theirs is running.
    std::vector<std::unique_ptr<CHwnTcpMsgSocket>> m_retired;
    std::unique_ptr<QTimer> m_deleteTimer;
    std::unique_ptr<QTimer> m_acceptPauseTimer;
};
