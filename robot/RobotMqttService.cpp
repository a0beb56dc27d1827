#include "robot/RobotMqttService.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>

#include <mosquitto.h>

#include <QDebug>
#include <QSocketNotifier>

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
constexpr bool kCleanSession = true;
constexpr int kKeepaliveSec = 60;
const char* const kRequestTopics = "server/#";
constexpr int kSubscribeQos = 1;
constexpr int kPublishQos = 0;
constexpr bool kPublishRetain = false;

const char* const kSettingsSection = "RobotMqttService";
const char* const kHostKey = "ip";
const char* const kHostDefault = "127.0.0.1";
const char* const kPortKey = "port";
constexpr int kPortDefault = 1883;
const char* const kReconnectDelayKey = "reconnect-sec";
constexpr int kReconnectDelayDefaultSec = 60;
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

// Message texts longer than this are cut in the log (the message itself is
// handled whole): a line of several megabytes tells the operator nothing and
// costs the log views dearly.
constexpr std::size_t kMaxLoggedTextBytes = 64 * 1024;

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
    const auto* bytes = static_cast<const unsigned char*>(message.payload);
    std::size_t size = static_cast<std::size_t>(message.payloadlen);
    if (const void* nul = std::memchr(bytes, '\0', size))
        size = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);

    return DecodeText(std::string_view(reinterpret_cast<const char*>(bytes), size), TextEncoding::Utf8);
}

// A message text as the log shows it: whole up to kMaxLoggedTextBytes, else cut
// there with its full size. Only a cut text is copied.
std::string CutLoggedText(const std::string& text)
{
    std::size_t cut = kMaxLoggedTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // never split a UTF-8 sequence
    return text.substr(0, cut) + " ... (" + std::to_string(text.size()) + " bytes)";
}

bool SocketHasInput(int socket)
{
    pollfd entry{};
    entry.fd = socket;
    entry.events = POLLIN;
    return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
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
    m_tlsSettings.caFile = settings->ReadProfileString(kSettingsSection, kCaFileKey, "");
    m_tlsSettings.certFile = settings->ReadProfileString(kSettingsSection, kCertFileKey, "");
    m_tlsSettings.keyFile = settings->ReadProfileString(kSettingsSection, kKeyFileKey, "");
    m_tlsSettings.verifyHost = settings->ReadProfileInt(kSettingsSection, kVerifyHostKey, 1) != 0;
    m_tlsSettings.host = m_host;
    m_username = settings->ReadProfileString(kSettingsSection, kUsernameKey, "");
    m_password = settings->ReadProfileString(kSettingsSection, kPasswordKey, "");
}

void CRobotMqttService::Connect()
{
    if (mosq)
        return;
    ReadSettings();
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

    if (m_tls && !PrepareTls())
    {
        connected = false;
        lastFailureTick = agent->NowMs();
        agent->stats.SetMqttState(false, m_tlsSetupError);
        Log("", failLine);
        ReportRefusal({"tls settings", m_tlsSetupError});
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
        connected = true;
        agent->stats.SetMqttState(true);
        Log("", successLine);
        WatchSocket();
        return;
    }
    connected = false;
    lastFailureTick = agent->NowMs();
    const std::string reason = FailureText(rc);
    qDebug() << "MQTT connect to" << m_host.c_str() << m_port << "failed:" << reason.c_str();
    agent->stats.SetMqttState(false, reason);
    Log("", failLine);
    NoteLibraryResult(rc);
}

void CRobotMqttService::Tick()
{
    // A tick from an event loop nested inside a library callback must not drive
    // the library again; the pass that is already running carries on afterwards.
    if (!mosq || m_libraryDepth > 0)
        return;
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
    return !connected || (mosq && mosquitto_socket(mosq) < 0);
}

void CRobotMqttService::Reconnect()
{
    UnwatchSocket(); // the library closes the old socket and opens a new one
    ++agent->stats.mqtt.reconnectAttempts;
    Attempt(false);
}

void CRobotMqttService::NoteLibraryResult(int rc)
{
    if (rc != MOSQ_ERR_TLS || m_sessionAccepted || m_refusalReported)
        return;
    m_refusalReported = true;
    ReportRefusal(ClassifyTlsFailure(m_verifyResult, m_libraryTlsError));
}

void CRobotMqttService::ReportRefusal(const MqttRefusal& refusal)
{
    agent->stats.SetMqttRefusal(refusal.reason, refusal.Text());
    Log("refused", refusal.Text());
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
            FlushWrites();
    }
    NoteLibraryResult(rc);
    if (rc == MOSQ_ERR_NO_CONN)
    {
        connected = false;
        lastFailureTick = agent->NowMs();
        UnwatchSocket();
        agent->stats.SetMqttState(false, "connection lost");
        Log("", "connection lost");
        return;
    }
    ReadPendingPackets();
    WatchSocket();
}

bool CRobotMqttService::ReadPendingPackets()
{
    for (int reads = 0; reads < kMaxReadsPerPass; ++reads)
    {
        const int socket = mosquitto_socket(mosq);
        if (socket < 0)
            return false;
        if (!SocketHasInput(socket))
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
            // Answers made in the message callback were only queued: the
            // library cannot write from inside its own callback.
            FlushWrites();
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
        return;
    int rc;
    {
        CLibraryCall call(m_libraryDepth);
        rc = mosquitto_loop_write(mosq, 1);
    }
    NoteLibraryResult(rc);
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
    if (!ReadPendingPackets())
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
    agent->stats.RobotMessagePublished();
    Log("publish", text.size() <= kMaxLoggedTextBytes ? text : CutLoggedText(text));
    {
        // Outside a callback the library writes at once; inside one it queues,
        // and the running pass flushes right after the callback returns.
        CLibraryCall call(m_libraryDepth);
        const std::string wireTopic = m_topicPrefix.empty() ? topic : m_topicPrefix + topic;
        mosquitto_publish(mosq, nullptr, wireTopic.c_str(), static_cast<int>(text.size()), text.data(), kPublishQos,
                          kPublishRetain);
    }
    if (m_libraryDepth == 0)
        WatchSocket(); // a write the socket could not take yet waits for the write notifier
}

void CRobotMqttService::Shutdown()
{
    if (!mosq)
        return;
    UnwatchSocket();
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
    agent->stats.SetMqttRefusal({}, {});
    mosquitto_subscribe(mosq, nullptr, (m_topicPrefix + kRequestTopics).c_str(), kSubscribeQos);
}

void CRobotMqttService::OnMessage(const mosquitto_message& message)
{
    // An empty payload is logged like any other message and, not being JSON,
    // reaches no task.
    agent->stats.RobotMessageReceived();
    const std::string text = PayloadText(message);
    Log("subscribe", text.size() <= kMaxLoggedTextBytes ? text : CutLoggedText(text));
    Json::Value root;
    if (!ParseJson(text, root))
        return;
    // The tasks know the topics without the prefix; the subscription brings
    // only topics that begin with it.
    const char* topic = message.topic ? message.topic : "";
    if (!m_topicPrefix.empty() && std::strncmp(topic, m_topicPrefix.c_str(), m_topicPrefix.size()) == 0)
        topic += m_topicPrefix.size();
    agent->BroadcastMqttMessage(topic, root);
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

void CRobotMqttService::OnSubscribeTrampoline(mosquitto*, void*, int, int, const int*)
{
    // Nothing to do: a refused subscription shows in the library's log.
}
