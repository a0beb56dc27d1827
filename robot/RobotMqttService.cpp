#include "robot/RobotMqttService.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <poll.h>

#include <mosquitto.h>

#include <QSocketNotifier>

#include "core/Journal.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentCallback.h"
#include "core/TextEncoding.h"

namespace
{
// The library reports system errors as MOSQ_ERR_ERRNO; the reason is in errno,
// which must be read before anything else touches it.
std::string FailureText(int rc)
{
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

const char* const kLogCategory = "RobotMqtt";
// A publish's result when the library's immediate write failed: the
// connection broke (reset, or another socket error) under it.
bool WriteFailed(int rc)
{
    return rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

constexpr bool kCleanSession = true;
constexpr int kKeepaliveSec = 60;
const char* const kRequestTopics = "server/#";
constexpr int kSubscribeQos = 1;
// Holding rests on QoS 0: the library forgets what it had not written when
// the connection breaks, so the agent holds and resends it itself. At QoS 1
// the library would resend it too (twice on the wire), and a stop would have
// to wait for acknowledgements.
constexpr int kPublishQos = 0;
constexpr bool kPublishRetain = false;

const char* const kSettingsSection = "RobotMqttService";
const char* const kHostKey = "ip";
const char* const kHostDefault = "127.0.0.1";
const char* const kPortKey = "port";
constexpr int kPortDefault = 1883;
const char* const kReconnectDelayKey = "reconnect-sec";
constexpr int kReconnectDelayDefaultSec = 60;
// Messages for the robot published while the link is down wait this long at
// most, and at most this many; 0 in either turns holding off.
const char* const kHoldSecKey = "hold-sec";
constexpr int kHoldSecDefault = 60;
const char* const kHoldMaxKey = "hold-max";
constexpr int kHoldMaxDefault = 1000;
// And together they take at most this much memory, whatever their count: a
// message can be megabytes (an HWN patient call's frame may hold up to 4 MiB),
// and a thousand of them would be gigabytes.
constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;
// Messages kept in case the library had not written them when the
// connection broke; one pass hands over at most a read's answers.
constexpr std::size_t kMaxUnwrittenKept = 20000;
const char* const kClientIdKey = "client-id";
const char* const kClientIdDefault = "kemvar agent";
const char* const kTopicPrefixKey = "topic-prefix";
const char* const kTlsKey = "tls";
const char* const kCaFileKey = "ca-file";
const char* const kCertFileKey = "cert-file";
const char* const kKeyFileKey = "key-file";
const char* const kVerifyHostKey = "verify-host";
const char* const kUsernameKey = "username";
const char* const kPasswordKey = "password";

// What libmosquitto logs for a failed TLS step, before OpenSSL's own text.
const char* const kLibraryTlsErrorMark = "OpenSSL Error";

// A topic prefix is a run of topic levels: it must not hold a wildcard, and it
// ends in "/" so that "server/#" and "client/..." follow as levels of their own.
std::string NormalisedTopicPrefix(std::string prefix, std::string& error)
{
    if (prefix.find_first_of("+#") != std::string::npos)
    {
        error = "topic-prefix \"" + prefix + "\" holds a wildcard (+ or #); the robot link stays off";
        return {};
    }
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    return prefix;
}

// mosquitto_loop reads at most one packet per call. A pass reads on while the
// socket still has bytes, so a burst of requests is answered in one pass, but
// stops after this many reads so a flooding peer cannot hold the thread; the
// socket notifier brings the rest at the next turn of the event loop.
constexpr int kMaxReadsPerPass = 1000;
// How long a stop waits for the broker to take what the library still holds.
constexpr std::chrono::milliseconds kStopWriteLimit{1000};

class CLibraryCall final
{
public:
    explicit CLibraryCall(int& depth)
        : m_depth(depth)
    {
        ++m_depth;
    }
    ~CLibraryCall() { --m_depth; }

    CLibraryCall(const CLibraryCall&) = delete;
    CLibraryCall& operator=(const CLibraryCall&) = delete;

private:
    int& m_depth;
};

// The payload as text: up to its first NUL byte, with every byte that is not
// part of valid UTF-8 replaced by U+FFFD, so that everything inside the agent
// (logs, task values, what goes on to HWN) stays valid UTF-8.
std::string PayloadText(const mosquitto_message& message)
{
    if (!message.payload || message.payloadlen <= 0)
        return std::string(); // an empty payload comes without a buffer
    return DecodeWireText(
        std::string_view(static_cast<const char*>(message.payload), static_cast<std::size_t>(message.payloadlen)));
}

// What names a message for the robot in the log: the request's correlation id
// for an answer, the patient for a notice.
std::string MessageLabel(const Json::Value& message)
{
    if (!message.isObject())
        return "(no correlation id)";
    if (message.isMember("correlationId"))
        return "correlationId " + JsonMemberText(message, "correlationId");
    const Json::Value& notice = message["notice"];
    if (notice.isObject() && notice.isMember("patId"))
        return "patId " + JsonMemberText(notice, "patId");
    return "(no correlation id)";
}

std::string PatientOf(const Json::Value& message)
{
    if (!message.isObject())
        return {};
    for (const char* body : {"request", "notice"})
    {
        const Json::Value& inner = message[body];
        if (inner.isObject() && inner.isMember("patId"))
            return JsonMemberText(inner, "patId");
    }
    return {};
}

std::string SecondsText(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// What poll reports for `events` on the socket within `timeoutMs` (0: as it
// stands now); 0 when nothing.
short SocketEvents(int socket, short events, int timeoutMs = 0)
{
    pollfd entry{};
    entry.fd = socket;
    entry.events = events;
    return ::poll(&entry, 1, timeoutMs) > 0 ? entry.revents : 0;
}

bool SocketHasInput(int socket)
{
    return SocketEvents(socket, POLLIN) != 0;
}

// The broker has ended the connection (its FIN or a reset is waiting, read or
// not): a write would still be taken by the system and then lost.
bool SocketPeerEnded(int socket)
{
    return (SocketEvents(socket, POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
}

CRobotMqttService::CRobotMqttService(CKemvarAgent* agent)
    : agent(agent)
{
}

CRobotMqttService::~CRobotMqttService()
{
    Shutdown();
}

void CRobotMqttService::ReadSettings()
{
    CKemvarAgentCallback* settings = agent->callback;
    m_host = settings->ReadProfileString(kSettingsSection, kHostKey, kHostDefault);
    m_port = settings->ReadProfileInt(kSettingsSection, kPortKey, kPortDefault);
    // Read here too, so that the file lists it from the first start on.
    settings->ReadProfileInt(kSettingsSection, kReconnectDelayKey, kReconnectDelayDefaultSec);
    m_clientId = settings->ReadProfileString(kSettingsSection, kClientIdKey, kClientIdDefault);
    m_topicPrefix = settings->ReadProfileString(kSettingsSection, kTopicPrefixKey, "");
    m_tls = settings->ReadProfileInt(kSettingsSection, kTlsKey, 0) != 0;
    // For the window's status strip.
    agent->stats.mqtt.broker = m_host + ":" + std::to_string(m_port) + (m_tls ? " (TLS)" : "");
    m_tlsSettings.caFile = settings->ReadProfileString(kSettingsSection, kCaFileKey, "");
    m_tlsSettings.certFile = settings->ReadProfileString(kSettingsSection, kCertFileKey, "");
    m_tlsSettings.keyFile = settings->ReadProfileString(kSettingsSection, kKeyFileKey, "");
    m_tlsSettings.verifyHost = settings->ReadProfileInt(kSettingsSection, kVerifyHostKey, 1) != 0;
    m_tlsSettings.host = m_host;
    m_username = settings->ReadProfileString(kSettingsSection, kUsernameKey, "");
    m_password = settings->ReadProfileString(kSettingsSection, kPasswordKey, "");
    // Read here so the file lists them from the start; they are read again whenever a message is held.
    settings->ReadProfileInt(kSettingsSection, kHoldSecKey, kHoldSecDefault);
    settings->ReadProfileInt(kSettingsSection, kHoldMaxKey, kHoldMaxDefault);
}

void CRobotMqttService::Connect()
{
    if (mosq)
        return;
    std::string prefixError;
    m_topicPrefix = NormalisedTopicPrefix(m_topicPrefix, prefixError);
    if (!prefixError.empty())
    {
        // Without its own prefix the agent would answer every robot on the broker.
        agent->stats.SetMqttState(false, prefixError);
        Log("log", prefixError);
        return;
    }
    // An empty client id lets the library choose a random one (clean sessions only).
    mosq = mosquitto_new(m_clientId.empty() ? nullptr : m_clientId.c_str(), kCleanSession, this);
    if (!mosq)
        return; // without a client the agent runs without the robot link
    mosquitto_log_callback_set(mosq, &CRobotMqttService::OnLogTrampoline);
    mosquitto_connect_callback_set(mosq, &CRobotMqttService::OnConnectTrampoline);
    mosquitto_message_callback_set(mosq, &CRobotMqttService::OnMessageTrampoline);
    mosquitto_subscribe_callback_set(mosq, &CRobotMqttService::OnSubscribeTrampoline);
    // Answers are small and must leave at once, not wait for Nagle's algorithm.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (!m_username.empty())
        mosquitto_username_pw_set(mosq, m_username.c_str(), m_password.empty() ? nullptr : m_password.c_str());

    m_readNotifier = std::make_unique<QSocketNotifier>(QSocketNotifier::Read);
    m_writeNotifier = std::make_unique<QSocketNotifier>(QSocketNotifier::Write);
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, m_readNotifier.get(),
                     [this] { OnSocketReadable(); });
    QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, m_writeNotifier.get(),
                     [this] { OnSocketWritable(); });

    Attempt(true);
}

bool CRobotMqttService::PrepareTls()
{
    if (m_tlsReady)
        return true;
    ssl_ctx_st* context = CreateMqttTlsContext(m_tlsSettings, &m_verifyResult, m_tlsSetupError);
    if (!context)
        return false;
    // The library takes its own reference and uses the context as it is.
    const int rcContext = mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, context);
    const int rcDefaults = mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    ReleaseMqttTlsContext(context);
    if (rcContext != MOSQ_ERR_SUCCESS || rcDefaults != MOSQ_ERR_SUCCESS)
    {
        // Never fall back to a plain connection: it would carry the password in clear.
        m_tlsSetupError = "libmosquitto cannot use TLS here: " +
                          std::string(mosquitto_strerror(rcContext != MOSQ_ERR_SUCCESS ? rcContext : rcDefaults));
        mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, nullptr);
        return false;
    }
    m_tlsReady = true;
    return true;
}

void CRobotMqttService::Attempt(bool first)
{
    const char* const successLine = first ? "connection success" : "reconnect success";
    const char* const failLine = first ? "connection fail" : "reconnect fail";
    m_verifyResult.Clear();
    m_libraryTlsError.clear();
    m_sessionAccepted = false;
    m_refusalReported = false;
    m_subscribed = false; // a new connection: held messages wait for its subscription

    if (m_tls && !PrepareTls())
    {
        connected = false;
        lastFailureTick = agent->NowMs();
        agent->stats.SetMqttState(false, m_tlsSetupError);
        Log("", failLine);
        ReportRefusal({"tls settings", m_tlsSetupError}); // which the journal records
        return;
    }

    int rc;
    {
        CLibraryCall call(m_libraryDepth);
        rc = m_connectCalled ? mosquitto_reconnect(mosq)
                             : mosquitto_connect(mosq, m_host.c_str(), m_port, kKeepaliveSec);
    }
    m_connectCalled = true;
    if (rc == MOSQ_ERR_SUCCESS)
    {
        // The TCP connection: what the operator sees as connected waits for
        // the broker to accept the session (OnConnect), which a hung broker or
        // a stalled TLS handshake never does.
        connected = true;
        Log("", successLine);
        WatchSocket();
        return;
    }
    connected = false;
    lastFailureTick = agent->NowMs();
    const std::string reason = FailureText(rc);
    agent->stats.SetMqttState(false, reason);
    Log("", failLine);
    RecordLinkEvent("connect-failed", reason);
    NoteLibraryResult(rc);
}

void CRobotMqttService::Tick()
{
    // A tick from an event loop nested inside a library callback must not drive
    // the library again; the pass that is already running carries on afterwards.
    if (!mosq || m_libraryDepth > 0)
        return;
    if (!m_held.empty())
        DropExpiredHeldMessages();
    if (connected)
    {
        RunNetworkPass();
        return;
    }
    // Read at every tick, so a changed delay applies at once.
    const int delaySec =
        agent->callback->ReadProfileInt(kSettingsSection, kReconnectDelayKey, kReconnectDelayDefaultSec);
    if (agent->NowMs() <= lastFailureTick + std::int64_t(delaySec) * 1000)
        return;
    Reconnect();
}

bool CRobotMqttService::WaitsOnTick() const
{
    return !connected || !m_held.empty() || (mosq && mosquitto_socket(mosq) < 0);
}

void CRobotMqttService::Reconnect()
{
    UnwatchSocket(); // the library closes the old socket and opens a new one
    ++agent->stats.mqtt.reconnectAttempts;
    Attempt(false);
}

void CRobotMqttService::NoteLibraryResult(int rc)
{
    if (rc == MOSQ_ERR_SUCCESS || m_sessionAccepted || m_refusalReported)
        return;
    // A failed handshake, or (with TLS 1.3) the broker's alert on the first
    // read after it, such as "certificate required": the library reports the
    // latter as a plain read error, with OpenSSL's words in its log when the
    // alert was read, and as a bare loss when the broker's close came first.
    // Only a connection that was made counts: a broker that is down or
    // unreachable is a plain connect failure.
    const bool lostBeforeSession =
        m_tls && connected && (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN);
    if (rc != MOSQ_ERR_TLS && m_libraryTlsError.empty() && !lostBeforeSession)
        return;
    m_refusalReported = true;
    ReportRefusal(ClassifyTlsFailure(m_verifyResult,
                                     !m_libraryTlsError.empty() || rc == MOSQ_ERR_TLS
                                         ? m_libraryTlsError
                                         : std::string("the connection ended before the broker accepted the session "
                                                       "(does it want a client certificate? see cert-file)")));
}

void CRobotMqttService::ReportRefusal(const MqttRefusal& refusal)
{
    agent->stats.SetMqttRefusal(refusal.reason, refusal.Text());
    Log("refused", refusal.Text());
    RecordLinkEvent("refused", refusal.Text());
}

// One non-blocking pass: the library's own loop (read, write, keepalive), then
// the rest of what the broker sent, each answer flushed as soon as it is made.
// A broken connection makes the library close its socket; the pass after that
// reports MOSQ_ERR_NO_CONN, which is when the loss is logged.
void CRobotMqttService::RunNetworkPass()
{
    int rc;
    {
        CHeldLogs held(*agent);
        {
            CLibraryCall call(m_libraryDepth);
            rc = mosquitto_loop(mosq, 0, 1);
        }
        if (rc != MOSQ_ERR_NO_CONN)
        {
            FlushWrites();
            DispatchReceived();
        }
    }
    NoteLibraryResult(rc);
    if (rc == MOSQ_ERR_NO_CONN)
    {
        connected = false;
        lastFailureTick = agent->NowMs();
        UnwatchSocket();
        agent->stats.SetMqttState(false, "connection lost");
        Log("", "connection lost");
        // The journal's link events follow the session: a connection the
        // broker never accepted was a failed attempt (a refusal says why).
        if (m_sessionAccepted)
            agent->journal.RecordEvent(kJournalLinkRobot, "disconnected", "", "connection lost");
        else if (!m_refusalReported)
            RecordLinkEvent("connect-failed", "connection lost before the broker accepted the session");
        HoldUnwritten();
        // Anything read before the loss is still answered; the answers are held.
        DispatchReceived();
        return;
    }
    ReadPendingPackets();
    WatchSocket();
}

bool CRobotMqttService::ReadPendingPackets(bool readable)
{
    for (int reads = 0; reads < kMaxReadsPerPass; ++reads)
    {
        const int socket = mosquitto_socket(mosq);
        if (socket < 0)
            return false;
        // The first read after the notifier fired needs no look: the socket
        // was just found readable, and a read that finds nothing is harmless.
        if (!(reads == 0 && readable) && !SocketHasInput(socket))
            return true;
        int rc;
        {
            // The answer first: what this read logs is written after the
            // answers it made have gone out.
            CHeldLogs held(*agent);
            {
                CLibraryCall call(m_libraryDepth);
                rc = mosquitto_loop_read(mosq, 1);
            }
            // What the library's callbacks queued (a PUBACK, held messages
            // sent on a subscription's acknowledgement) goes out first, then
            // the tasks answer what came in, each answer written at once.
            FlushWrites();
            DispatchReceived();
        }
        NoteLibraryResult(rc);
        if (rc != MOSQ_ERR_SUCCESS)
            return false;
    }
    return true;
}

void CRobotMqttService::FlushWrites()
{
    if (mosquitto_socket(mosq) < 0 || !mosquitto_want_write(mosq))
    {
        ForgetWritten();
        return;
    }
    int rc;
    {
        CLibraryCall call(m_libraryDepth);
        rc = mosquitto_loop_write(mosq, 1);
    }
    NoteLibraryResult(rc);
    if (rc == MOSQ_ERR_SUCCESS)
        ForgetWritten();
}

void CRobotMqttService::ForgetWritten()
{
    // The library took its queue to the socket (or as much as the socket
    // takes, the rest following in order on the same connection): what was
    // handed to it before is no longer ours to hold. Only what a pass hands
    // over and cannot write because the connection broke in that same pass
    // stays, to be held for the next connection.
    if (mosq && mosquitto_socket(mosq) >= 0)
        m_unwritten.clear();
}

void CRobotMqttService::OnSocketReadable()
{
    if (m_libraryDepth > 0)
    {
        // Inside a callback (an event loop nested in a task handler): the outer
        // pass re-arms the notifier when it ends.
        m_readNotifier->setEnabled(false);
        return;
    }
    if (!mosq || !connected)
        return;
    // The broker sent something: read it and send the answers it made. The
    // library's whole loop (which also waits on its internal wake-up pipe)
    // is left to the tick; it takes over at once when a read fails, to close
    // the connection the way the tick's pass expects.
    if (!ReadPendingPackets(true))
    {
        RunNetworkPass();
        return;
    }
    WatchSocket();
}

void CRobotMqttService::OnSocketWritable()
{
    if (m_libraryDepth > 0)
    {
        m_writeNotifier->setEnabled(false);
        return;
    }
    if (!mosq)
        return;
    FlushWrites();
    WatchSocket();
}

// Points the notifiers at the library's current socket: readable always,
// writable only while the library has bytes it could not write yet. The
// socket number changes with every (re)connection.
void CRobotMqttService::WatchSocket()
{
    const int socket = mosq ? mosquitto_socket(mosq) : -1;
    if (!connected || socket < 0 || !m_readNotifier)
    {
        UnwatchSocket();
        return;
    }
    if (socket != m_watchedSocket)
    {
        m_readNotifier->setSocket(socket);
        m_writeNotifier->setSocket(socket);
        m_watchedSocket = socket;
    }
    m_readNotifier->setEnabled(true);
    m_writeNotifier->setEnabled(mosquitto_want_write(mosq));
}

// Called whenever the library's socket may be gone, before the number can be
// reused: a notifier must never watch a closed or foreign socket.
void CRobotMqttService::UnwatchSocket()
{
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    m_watchedSocket = -1;
}

void CRobotMqttService::Publish(const std::string& topic, const Json::Value& message)
{
    const std::string text = WriteJson(message);
    if (m_publishObserver)
        m_publishObserver(topic, text);
    if (!mosq)
        return;
    const std::string& traceId = agent->journal.CurrentTrace();
    // Nothing may overtake a held message: while any waits, newer ones queue behind it.
    int rc = MOSQ_ERR_NO_CONN;
    if (connected && m_subscribed && m_held.empty() && !BrokerEndedUnseen())
        rc = HandToBroker(topic, text);
    // Recorded once the message is on its way: the answer comes first.
    if (agent->journal.IsOpen())
    {
        JournalRecord record;
        record.link = kJournalLinkRobot;
        record.direction = kJournalOut;
        record.kind = message.isObject() && message.isMember("resultCode") ? "answer" : "notice";
        record.name = WireTopic(topic);
        record.correlationId = JsonMemberText(message, "correlationId");
        record.traceId = traceId;
        record.patientId = PatientOf(message);
        record.result = JsonMemberText(message, "resultCode");
        record.payload = text;
        agent->journal.Record(std::move(record));
    }
    if (rc == MOSQ_ERR_SUCCESS && !LibraryMayHoldIt())
        return; // written
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN && !WriteFailed(rc))
    {
        // Refused for good (too large, out of memory): holding would not help.
        ReportPublishFailure(topic, MessageLabel(message), rc, traceId);
        return;
    }
    HeldMessage kept{topic, text, MessageLabel(message), traceId, agent->NowMs()};
    if (rc == MOSQ_ERR_NO_CONN)
    {
        // The link is down, or broke before we noticed: held until it is back.
        HoldMessage(std::move(kept));
        return;
    }
    // Handed to the library but perhaps not written: queued inside its
    // callback or behind a full socket, or its write found the connection
    // broken. The library forgets it when it reconnects, so it is held once
    // the loss is seen.
    KeepUntilWritten(std::move(kept));
}

void CRobotMqttService::ReportPublishFailure(const std::string& topic, const std::string& label, int rc,
                                             const std::string& traceId)
{
    const std::string reason = FailureText(rc);
    Log("publish fail", topic + " " + label + ": " + reason);
    agent->journal.RecordEvent(kJournalLinkRobot, "publish-failed", WireTopic(topic), label + ": " + reason, traceId);
}

std::string CRobotMqttService::WireTopic(const std::string& topic) const
{
    return m_topicPrefix.empty() ? topic : m_topicPrefix + topic;
}

void CRobotMqttService::RecordLinkEvent(const char* kind, const std::string& text)
{
    agent->journal.RecordEvent(kJournalLinkRobot, kind, m_host + ":" + std::to_string(m_port), text);
}

bool CRobotMqttService::BrokerEndedUnseen() const
{
    // A read pass has just looked at the socket. Outside one (an HWN answer,
    // a patient call, a task's time-out) the broker's end may have come in
    // the same turn of the event loop and wait behind this handler: the
    // message is then held for the next connection instead of being written
    // into one that is gone. The pass that reads the end reports the loss.
    if (m_libraryDepth > 0 || m_dispatching)
        return false;
    const int socket = mosquitto_socket(mosq);
    return socket >= 0 && SocketPeerEnded(socket);
}

bool CRobotMqttService::LibraryMayHoldIt() const
{
    // Inside its callback the library only queues; outside, it writes at once
    // unless the socket is full.
    return m_libraryDepth > 0 || mosquitto_want_write(mosq);
}

void CRobotMqttService::KeepUntilWritten(HeldMessage message)
{
    // Should the connection break before the library writes it, the library
    // forgets it, and it is held for the next connection.
    if (m_unwritten.size() >= kMaxUnwrittenKept)
        m_unwritten.pop_front();
    m_unwritten.push_back(std::move(message));
}

int CRobotMqttService::HandToBroker(const std::string& topic, const std::string& text)
{
    int rc;
    {
        // Outside a callback the library writes at once; inside one it queues,
        // and the running pass flushes right after the callback returns.
        CLibraryCall call(m_libraryDepth);
        const std::string wireTopic = WireTopic(topic);
        rc = mosquitto_publish(mosq, nullptr, wireTopic.c_str(), static_cast<int>(text.size()), text.data(),
                               kPublishQos, kPublishRetain);
    }
    if (rc != MOSQ_ERR_SUCCESS)
        return rc;
    agent->stats.RobotMessagePublished();
    Log("publish", text);
    if (m_libraryDepth == 0)
        WatchSocket(); // a write the socket could not take yet waits for the write notifier
    return rc;
}

void CRobotMqttService::HoldMessage(HeldMessage message, std::size_t heldBehind)
{
    CAgentStats::Mqtt& stats = agent->stats.mqtt;
    const int holdSec = agent->callback->ReadProfileInt(kSettingsSection, kHoldSecKey, kHoldSecDefault);
    const int holdMax = agent->callback->ReadProfileInt(kSettingsSection, kHoldMaxKey, kHoldMaxDefault);
    if (holdSec <= 0 || holdMax <= 0)
    {
        ++stats.heldDroppedOff;
        DropHeldMessage(message, "the link is down and holding is off");
        return;
    }
    DropOldestHeld(static_cast<std::size_t>(holdMax) - 1, holdMax, message.text.size());
    ++stats.held;
    Log("held", message.topic + " " + message.label + " (" + std::to_string(m_held.size() + 1 + heldBehind) + " held)");
    agent->journal.RecordEvent(kJournalLinkRobot, "held", WireTopic(message.topic), message.label, message.traceId);
    AddHeld(std::move(message));
    stats.heldNow = m_held.size();
}

void CRobotMqttService::HoldUnwritten()
{
    if (m_unwritten.empty())
        return;
    // They were published before anything held now, so they go out first.
    std::deque<HeldMessage> later;
    later.swap(m_held);
    m_heldBytes = 0;
    std::deque<HeldMessage> unwritten;
    unwritten.swap(m_unwritten);
    const std::int64_t now = agent->NowMs();
    for (HeldMessage& message : unwritten)
    {
        message.heldAtMs = now;
        HoldMessage(std::move(message), later.size());
    }
    for (HeldMessage& message : later)
        AddHeld(std::move(message));
    // The bounds hold for all of them together.
    const int holdMax = agent->callback->ReadProfileInt(kSettingsSection, kHoldMaxKey, kHoldMaxDefault);
    DropOldestHeld(static_cast<std::size_t>(std::max(holdMax, 0)), holdMax, 0);
    agent->stats.mqtt.heldNow = m_held.size();
}

void CRobotMqttService::DropOldestHeld(std::size_t keep, int holdMax, std::size_t incomingBytes)
{
    for (;;)
    {
        const bool overCount = m_held.size() > keep;
        if (!overCount && (m_held.empty() || m_heldBytes + incomingBytes <= kMaxHeldBytes))
            return;
        // The oldest goes first: a newer call matters more to a waiting patient.
        ++(overCount ? agent->stats.mqtt.heldDroppedCount : agent->stats.mqtt.heldDroppedSize);
        const HeldMessage oldest = TakeOldestHeld();
        DropHeldMessage(oldest, overCount ? std::to_string(holdMax) + " messages held already"
                                          : "held messages would take more than " +
                                                std::to_string(kMaxHeldBytes >> 20) + " MiB");
    }
}

void CRobotMqttService::AddHeld(HeldMessage message)
{
    m_heldBytes += message.text.size();
    m_held.push_back(std::move(message));
}

CRobotMqttService::HeldMessage CRobotMqttService::TakeOldestHeld()
{
    HeldMessage oldest = std::move(m_held.front());
    m_held.pop_front();
    m_heldBytes -= oldest.text.size();
    return oldest;
}

void CRobotMqttService::DropHeldMessage(const HeldMessage& message, const std::string& reason)
{
    agent->stats.mqtt.heldNow = m_held.size();
    Log("dropped", message.topic + " " + message.label + ": " + reason);
    agent->journal.RecordEvent(kJournalLinkRobot, "dropped", WireTopic(message.topic), message.label + ": " + reason,
                               message.traceId);
}

void CRobotMqttService::DropExpiredHeldMessages()
{
    const int holdSec = agent->callback->ReadProfileInt(kSettingsSection, kHoldSecKey, kHoldSecDefault);
    const std::int64_t now = agent->NowMs();
    while (!m_held.empty() && now - m_held.front().heldAtMs > std::int64_t(holdSec) * 1000)
    {
        ++agent->stats.mqtt.heldDroppedAge;
        const HeldMessage expired = TakeOldestHeld();
        DropHeldMessage(expired, "held longer than " + std::to_string(holdSec) + " s");
    }
}

// Right after the broker acknowledged the subscription: what waited goes out
// first, in the order it was published.
void CRobotMqttService::SendHeldMessages()
{
    DropExpiredHeldMessages();
    const std::int64_t now = agent->NowMs();
    while (!m_held.empty())
    {
        HeldMessage& message = m_held.front();
        const int rc = HandToBroker(message.topic, message.text);
        if (rc == MOSQ_ERR_NO_CONN)
            break; // lost again at once: the rest waits for the next connection
        if (rc != MOSQ_ERR_SUCCESS)
        {
            ReportPublishFailure(message.topic, message.label, rc, message.traceId);
            TakeOldestHeld();
            continue;
        }
        const std::string waited = SecondsText(now - message.heldAtMs);
        ++agent->stats.mqtt.heldSent;
        Log("sent", message.topic + " " + message.label + ", held " + waited);
        agent->journal.RecordEvent(kJournalLinkRobot, "sent", WireTopic(message.topic),
                                   message.label + ", held " + waited, message.traceId);
        HeldMessage sent = TakeOldestHeld();
        if (LibraryMayHoldIt())
            KeepUntilWritten(std::move(sent));
    }
    agent->stats.mqtt.heldNow = m_held.size();
}

void CRobotMqttService::WriteOutBeforeStop()
{
    // Answers made just before the stop may wait in the library's queue
    // behind a full socket (a burst): they were logged as published, so they
    // go out before the session ends, for as long as the broker keeps taking
    // them within the limit.
    const auto deadline = std::chrono::steady_clock::now() + kStopWriteLimit;
    for (;;)
    {
        const int socket = mosquitto_socket(mosq);
        if (!connected || socket < 0 || !mosquitto_want_write(mosq))
            return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (SocketEvents(socket, POLLOUT, static_cast<int>(left.count())) == 0)
            continue;
        int rc;
        {
            CLibraryCall call(m_libraryDepth);
            rc = mosquitto_loop_write(mosq, 1);
        }
        if (rc != MOSQ_ERR_SUCCESS)
        {
            ReportUnsentAtStop("what was still queued for the broker at the stop: " + FailureText(rc));
            return;
        }
    }
    ReportUnsentAtStop("what the broker had not taken " + std::to_string(kStopWriteLimit.count()) +
                       " ms after the stop");
}

void CRobotMqttService::ReportUnsentAtStop(const std::string& what)
{
    // The messages themselves were journaled as sent when they were handed
    // over; this event after them says that the last of them may not have
    // reached the broker.
    Log("dropped", what);
    RecordLinkEvent("dropped", what);
}

void CRobotMqttService::Shutdown()
{
    if (!mosq)
        return;
    while (!m_held.empty())
    {
        ++agent->stats.mqtt.heldDroppedStop;
        const HeldMessage message = TakeOldestHeld();
        DropHeldMessage(message, "the agent stopped");
    }
    m_received.clear();
    UnwatchSocket();
    WriteOutBeforeStop();
    {
        CLibraryCall call(m_libraryDepth);
        mosquitto_disconnect(mosq);
    }
    connected = false;
    mosquitto_destroy(mosq);
    mosq = nullptr;
    m_tlsReady = false;
    m_connectCalled = false;
    m_readNotifier.reset();
    m_writeNotifier.reset();
}

void CRobotMqttService::OnConnect(int rc)
{
    // The session is clean, so the subscription is made again after every
    // (re)connection. A refusal (rc != 0) is followed by the broker closing the
    // connection, which the next passes notice as a loss.
    if (rc != 0)
    {
        m_refusalReported = true;
        ReportRefusal(ClassifyConnackRefusal(rc, m_username, mosquitto_connack_string(rc)));
        return;
    }
    m_sessionAccepted = true;
    RecordLinkEvent("connected", "");
    agent->stats.SetMqttState(true);
    agent->stats.SetMqttRefusal({}, {});
    mosquitto_subscribe(mosq, nullptr, (m_topicPrefix + kRequestTopics).c_str(), kSubscribeQos);
}

void CRobotMqttService::OnMessage(const mosquitto_message& message)
{
    // The library cannot write from inside its callback: an answer made here
    // would wait in its queue behind everything else this message causes.
    m_received.push_back(ReceivedMessage{message.topic ? message.topic : "", PayloadText(message)});
}

void CRobotMqttService::DispatchReceived()
{
    // A task's nested event loop may read more; the outer call hands those
    // on after the message in hand, keeping the order they came in.
    if (m_dispatching)
        return;
    m_dispatching = true;
    while (!m_received.empty())
    {
        ReceivedMessage message = std::move(m_received.front());
        m_received.pop_front();
        HandleMessage(message.topic, std::move(message.text));
    }
    m_dispatching = false;
}

void CRobotMqttService::HandleMessage(const std::string& wireTopic, std::string text)
{
    // An empty payload is logged like any other message and, not being JSON,
    // reaches no task.
    agent->stats.RobotMessageReceived();
    Log("subscribe", text);
    // The tasks know the topics without the prefix; the subscription brings
    // only topics that begin with it.
    const char* topic = wireTopic.c_str();
    if (!m_topicPrefix.empty() && wireTopic.compare(0, m_topicPrefix.size(), m_topicPrefix) == 0)
        topic += m_topicPrefix.size();
    Json::Value root;
    const bool parsed = ParseJson(text, root);
    // Every robot request starts a chain: the HWN call it causes, HWN's answer
    // and the robot's answer carry its trace id.
    CJournal::CTraceScope trace(agent->journal, agent->journal.NewTraceId());
    // Stamped now, recorded once the tasks have made their answers (the
    // journal holds it until those have left), and filled in after them too:
    // the answer comes first.
    const std::int64_t receivedUs = agent->journal.IsOpen() ? JournalNowUs() : 0;
    if (parsed)
        agent->BroadcastMqttMessage(topic, root);
    if (receivedUs == 0)
        return;
    JournalRecord record;
    record.timeUs = receivedUs;
    record.link = kJournalLinkRobot;
    record.direction = kJournalIn;
    record.kind = parsed ? "request" : "unreadable";
    record.name = wireTopic; // as on the wire, prefix and all
    record.traceId = agent->journal.CurrentTrace();
    if (parsed)
    {
        record.correlationId = JsonMemberText(root, "correlationId");
        record.patientId = PatientOf(root);
    }
    record.payload = std::move(text);
    agent->journal.Record(std::move(record));
}

void CRobotMqttService::Log(const std::string& prefix, const std::string& text)
{
    agent->Log(kLogCategory, prefix, text);
}

void CRobotMqttService::OnConnectTrampoline(mosquitto*, void* self, int rc)
{
    static_cast<CRobotMqttService*>(self)->OnConnect(rc);
}

void CRobotMqttService::OnMessageTrampoline(mosquitto*, void* self, const mosquitto_message* message)
{
    if (message)
        static_cast<CRobotMqttService*>(self)->OnMessage(*message);
}

void CRobotMqttService::OnLogTrampoline(mosquitto*, void* self, int, const char* text)
{
    auto* service = static_cast<CRobotMqttService*>(self);
    text = text ? text : "";
    if (std::strncmp(text, kLibraryTlsErrorMark, std::strlen(kLibraryTlsErrorMark)) == 0)
    {
        // "OpenSSL Error[0]: error:...": keep OpenSSL's words for the refusal line.
        const char* words = std::strstr(text, ": ");
        service->m_libraryTlsError = words ? words + 2 : text;
    }
    service->Log("log", text);
}

void CRobotMqttService::OnSubscribeTrampoline(mosquitto*, void* self, int, int, const int*)
{
    // A refused subscription shows in the library's log; the link is back either way.
    static_cast<CRobotMqttService*>(self)->OnSubscribed();
}

void CRobotMqttService::OnSubscribed()
{
    m_subscribed = true;
    if (!m_held.empty())
        SendHeldMessages();
}
