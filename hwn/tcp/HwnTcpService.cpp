#include "hwn/tcp/HwnTcpService.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <sys/socket.h>
#include <netinet/in.h>

#include <QTimer>

#include "core/Journal.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentCallback.h"
#include "core/LocalTime.h"

namespace
{
const char* const kLogCategory = "HwnTcp";
const char* const kSection = "HwnTcpService";
const char* const kDefaultIp = "127.0.0.1";
constexpr int kDefaultPort = 55555;
// HWN keeps one or two connections open. The bound keeps a crowd of peers,
// each allowed a few megabytes of unframed input, from holding gigabytes.
const char* const kMaxConnectionsKey = "maxConnections";
constexpr int kDefaultMaxConnections = 64;
// A connection HWN's host left without an end (a power cut, a pulled cable)
// would hold its place for good: after this long without traffic the system
// probes the peer, and a connection whose host does not answer ends within
// about twice the time. Probes are answered by the peer's system, so a quiet
// but living HWN is never cut.
const char* const kKeepAliveKey = "keepalive-sec";
constexpr int kDefaultKeepAliveSec = 60;
constexpr int kMaxKeepAliveSec = 32767; // the most the system takes
constexpr int kKeepAliveProbes = 4;
// As long a queue of connections not yet accepted as the system allows. A
// short one (5) refuses a burst of peers at once on Windows, but Linux with
// SYN cookies lets a peer past a full queue believe it is connected and then
// leaves it waiting, unanswered, for as long as its retries last.
constexpr int kListenBacklog = SOMAXCONN;
const char* const kReplyTimeSuffix = ":0000";
// A retired connection whose notification is still on the stack (a handler in a
// nested event loop) is looked at again after this pause.
constexpr std::chrono::milliseconds kRetryDeleteDelay{50};
// After an accept that failed for want of descriptors, the listener rests this
// long instead of spinning on the connection it cannot take.
constexpr std::chrono::milliseconds kAcceptPause{1000};
}

CHwnTcpService::CHwnTcpService(CKemvarAgent* agent)
    : agent(agent)
    , listenSocket(this)
    , m_deleteTimer(std::make_unique<QTimer>())
    , m_acceptPauseTimer(std::make_unique<QTimer>())
{
    m_deleteTimer->setSingleShot(true);
    QObject::connect(m_deleteTimer.get(), &QTimer::timeout, m_deleteTimer.get(), [this] { DeleteRetired(); });
    m_acceptPauseTimer->setSingleShot(true);
    QObject::connect(m_acceptPauseTimer.get(), &QTimer::timeout, m_acceptPauseTimer.get(),
                     [this] { listenSocket.SetReadNotification(true); });
}

CHwnTcpService::~CHwnTcpService()
{
    Shutdown();
    // Nothing of ours runs any more, so every retired connection can go now.
    m_retired.clear();
}

void CHwnTcpService::Initialize()
{
    CKemvarAgentCallback* settings = agent->callback;
    ip = settings->ReadProfileString(kSection, "ip", kDefaultIp);
    port = settings->ReadProfileInt(kSection, "port", kDefaultPort);
    outerIp = settings->ReadProfileString(kSection, "outerIp", kDefaultIp);
    outerPort = settings->ReadProfileInt(kSection, "outerPort", kDefaultPort);
    maxConnections = std::max(settings->ReadProfileInt(kSection, kMaxConnectionsKey, kDefaultMaxConnections), 1);
    std::vector<std::string> allowErrors;
    allowFrom = ParsePeerAllowList(settings->ReadProfileString(kSection, "allow-from", ""), allowErrors);
    ip6 = settings->ReadProfileInt(kSection, "ip6", 0) != 0;
    keepAliveSec =
        std::clamp(settings->ReadProfileInt(kSection, kKeepAliveKey, kDefaultKeepAliveSec), 0, kMaxKeepAliveSec);
    for (const std::string& problem : allowErrors)
        agent->Log(kLogCategory, "log", "allow-from: " + problem + "; left out");
    if (allowFrom.restricted)
    {
        const std::string allowed = DescribePeerAllowList(allowFrom);
        agent->Log(kLogCategory, "log",
                   "HWN may connect only from " + (allowed.empty() ? std::string("nowhere (no valid entry)") : allowed));
    }

    std::string error;
    bool listening = false;
    if (port < 0 || port > 65535)
        error = "port out of range";
    else
    {
        listening = listenSocket.Listen(port, kListenBacklog, error, ip6);
        if (!listening && ip6)
        {
            // A host without IPv6 still gets its IPv4 listener.
            agent->Log(kLogCategory, "log", "IPv6 listener: " + error + "; listening on IPv4 only");
            listening = listenSocket.Listen(port, kListenBacklog, error);
        }
    }

    agent->stats.tcp.listening = listening;
    char line[256];
    std::snprintf(line, sizeof line, listening ? "Listen %d success" : "Listen %d fail", port);
    agent->Log(kLogCategory, "log", line);
    if (!listening)
        agent->Log(kLogCategory, "log", error);
}

void CHwnTcpService::Shutdown()
{
    while (!msgSockets.empty())
    {
        ++agent->stats.tcp.connectionsClosed;
        Retire(*msgSockets.back());
    }
    m_acceptPauseTimer->stop();
    listenSocket.ShutdownSend();
    listenSocket.Close();
    agent->stats.tcp.listening = false;
    DeleteRetired();
}

void CHwnTcpService::FillReplyFields(Json::Value& reply, const std::string& result, const std::string& message)
{
    reply["RESULT"] = result;
    reply["MESSAGE"] = message;
    reply["TIME_STAMP"] = LocalTimestampText() + kReplyTimeSuffix;
}

void CHwnTcpService::SendReply(CHwnTcpMsgSocket& socket, const std::string& result, const std::string& message)
{
    Json::Value reply(Json::objectValue);
    FillReplyFields(reply, result, message);
    Json::Value data(Json::arrayValue);
    data.append(Json::Value());
    reply["DATA"] = data;
    socket.SendJson(reply);
}

void CHwnTcpService::OnSocketAccept(CHwnTcpListenSocket&, int)
{
    auto socket = std::make_unique<CHwnTcpMsgSocket>(this);
    int errorCode = 0;
    if (listenSocket.Accept(*socket, errorCode))
    {
        if (!AdmitPeer(*socket))
            return;
        if (msgSockets.size() >= static_cast<std::size_t>(maxConnections))
        {
            // Closed before anything is read from it; the socket was never
            // notified, so it can go at once.
            const std::string peer = socket->PeerName();
            socket->Close();
            ++agent->stats.tcp.refusedOverMaxConnections;
            agent->Log(kLogCategory, "log",
                       "connection " + (peer.empty() ? std::string("?") : peer) + " closed: " +
                           std::to_string(maxConnections) + " connections already open (maxConnections)");
            return;
        }
        if (keepAliveSec > 0)
        {
            const int keepAliveError =
                socket->KeepAlive(keepAliveSec, std::max(keepAliveSec / kKeepAliveProbes, 1), kKeepAliveProbes);
            if (keepAliveError != 0)
                agent->Log(kLogCategory, "log",
                           "connection " + socket->PeerName() + ": no keep-alive probes (" +
                               SocketErrorText(keepAliveError) + "); a silent end of it goes unnoticed");
        }
        msgSockets.push_back(std::move(socket));
        ++agent->stats.tcp.connectionsAccepted;
        return;
    }
    // A connection given up by its peer before we took it, or a spurious wake-up.
    if (errorCode == EAGAIN || errorCode == EWOULDBLOCK || errorCode == ECONNABORTED || errorCode == EINTR)
        return;
    agent->Log(kLogCategory, "log", "accept fail: " + SocketErrorText(errorCode));
    listenSocket.SetReadNotification(false);
    m_acceptPauseTimer->start(kAcceptPause);
}

bool CHwnTcpService::AdmitPeer(CHwnTcpMsgSocket& socket)
{
    if (!allowFrom.restricted)
        return true;
    sockaddr_storage peer{};
    const bool known = socket.PeerAddress(peer);
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    if (known && IsPeerAllowed(allowFrom, address))
        return true;
    // Closed before its first notification: nothing it sent is ever read.
    socket.Close();
    ++agent->stats.tcp.notAllowed;
    agent->Log(kLogCategory, "log",
               "connection from " + (known ? PeerAddressText(address) : std::string("an unknown address")) +
                   " closed: not in allow-from");
    return false;
}

void CHwnTcpService::OnSocketClose(CHwnTcpMsgSocket& socket, int errorCode)
{
    ++agent->stats.tcp.connectionsClosed;
    // An orderly end is HWN's business; a failure is said (a reset, or a host
    // that stopped answering the keep-alive probes).
    if (errorCode != 0)
        agent->Log(kLogCategory, "log",
                   "connection " + socket.PeerName() + " lost: " + SocketErrorText(errorCode) +
                       (errorCode == ETIMEDOUT ? " (HWN's host stopped answering)" : ""));
    if (socket.UnsentMessages() > 0)
        RecordClosed(socket, "connection " + socket.PeerName() + " closed by HWN" +
                                 (errorCode == 0 ? std::string() : ": " + SocketErrorText(errorCode)));
    Retire(socket);
}

void CHwnTcpService::OnSocketReceive(CHwnTcpMsgSocket& socket, const std::string& text)
{
    // Replies and robot notices the frame causes leave before its log lines are written.
    CHeldLogs held(*agent);
    ++agent->stats.tcp.framesIn;
    agent->Log(kLogCategory, "receive", text);
    Json::Value message;
    const bool parsed = ParseJson(text, message);
    // A push from HWN starts a chain: our reply and the notice to the robot carry its trace id.
    CJournal::CTraceScope trace(agent->journal, agent->journal.NewTraceId());
    // Made now (the connection may be gone after the broadcast), handed to the
    // journal once the replies and notices have left.
    JournalRecord record =
        FrameRecord(socket, kJournalIn, parsed ? "frame" : "unreadable", parsed ? &message : nullptr, text);
    if (parsed)
    {
        m_frameApi = record.name;
        m_framePatient = record.patientId;
        agent->BroadcastTcpMessage(socket, message);
        m_frameApi.clear();
        m_framePatient.clear();
    }
    if (record.timeUs != 0)
        agent->journal.Record(std::move(record));
}

void CHwnTcpService::OnSocketMessagesSent(CHwnTcpMsgSocket&, std::size_t count)
{
    // Counted once the socket has taken them whole, not when they were made:
    // replies to a peer that stops reading never leave.
    agent->stats.tcp.framesOut += count;
}

void CHwnTcpService::OnSocketSend(CHwnTcpMsgSocket& socket, const Json::Value& message, const std::string& text)
{
    agent->Log(kLogCategory, "send", text);
    JournalRecord record = FrameRecord(socket, kJournalOut, "reply", nullptr, text);
    if (record.timeUs == 0)
        return;
    // A reply answers the frame being handled: it carries that frame's API
    // and its own RESULT.
    record.name = m_frameApi;
    record.patientId = m_framePatient;
    record.result = JsonMemberText(message, "RESULT");
    agent->journal.Record(std::move(record));
}

JournalRecord CHwnTcpService::FrameRecord(CHwnTcpMsgSocket& socket, const char* direction, const char* kind,
                                          const Json::Value* message, const std::string& text)
{
    JournalRecord record;
    if (!agent->journal.IsOpen())
        return record; // no time: nothing to record
    record.timeUs = JournalNowUs();
    record.link = kJournalLinkTcp;
    record.direction = direction;
    record.kind = kind;
    record.traceId = agent->journal.CurrentTrace();
    if (message)
    {
        record.name = JsonMemberText(*message, "_API_NAME");
        record.patientId = JsonMemberText(*message, "PAT_ID");
    }
    record.peer = socket.PeerName();
    record.payload = text;
    return record;
}

void CHwnTcpService::OnSocketDrop(CHwnTcpMsgSocket& socket, const std::string& reason, bool overBound)
{
    ++agent->stats.tcp.connectionsClosed;
    if (overBound)
        ++agent->stats.tcp.closedForCap;
    agent->Log(kLogCategory, "log", reason);
    RecordClosed(socket, reason);
    Retire(socket);
}

void CHwnTcpService::RecordClosed(CHwnTcpMsgSocket& socket, const std::string& reason)
{
    if (!agent->journal.IsOpen())
        return;
    // The journal holds each reply as made; these never reached HWN.
    const std::size_t unsent = socket.UnsentMessages();
    JournalRecord record;
    record.link = kJournalLinkTcp;
    record.direction = kJournalEvent;
    record.kind = "closed";
    record.peer = socket.PeerName();
    record.payload =
        unsent == 0 ? reason
                    : reason + "; " + std::to_string(unsent) + (unsent == 1 ? " reply" : " replies") + " never sent";
    agent->journal.Record(std::move(record));
}

void CHwnTcpService::Retire(CHwnTcpMsgSocket& socket)
{
    socket.Close();
    const auto it = std::find_if(msgSockets.begin(), msgSockets.end(),
                                 [&](const std::unique_ptr<CHwnTcpMsgSocket>& entry) { return entry.get() == &socket; });
    if (it == msgSockets.end())
        return;
    m_retired.push_back(std::move(*it));
    msgSockets.erase(it);
    // Never deleted here: this usually runs inside the socket's own notification.
    if (!m_deleteTimer->isActive())
        m_deleteTimer->start(0);
}

void CHwnTcpService::DeleteRetired()
{
    m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                   [](const std::unique_ptr<CHwnTcpMsgSocket>& socket) {
                                       return !socket->InNotification();
                                   }),
                    m_retired.end());
    if (!m_retired.empty())
        m_deleteTimer->start(kRetryDeleteDelay);
}
