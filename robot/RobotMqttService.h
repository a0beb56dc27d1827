#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "robot/MqttTls.h"

class CKemvarAgent;
class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;

// The agent's MQTT client towards the robot. libmosquitto runs without a
// thread of its own: the agent's tick and the broker socket's notifications,
// both on the agent's thread, drive its network loop, so every library
// callback runs on that thread too. Each step goes to the "RobotMqtt" log.
class CRobotMqttService final
{
public:
    explicit CRobotMqttService(CKemvarAgent* agent);
    ~CRobotMqttService();

    CRobotMqttService(const CRobotMqttService&) = delete;
    CRobotMqttService& operator=(const CRobotMqttService&) = delete;

    // Reads the [RobotMqttService] settings; called once by the agent's
    // Initialize before Connect.
    void ReadSettings();
    // Called once by the agent's Initialize, after ReadSettings and
    // mosquitto_lib_init: creates the client and connects to the broker (a
    // blocking TCP connect; the TLS handshake, when asked for, goes on in the
    // network passes). A failure is retried by Tick. Does nothing when the
    // client already exists.
    void Connect();
    // Called at the start of every agent tick: one network pass while connected
    // (noticing a lost connection), otherwise a reconnect attempt once
    // "reconnect-sec" seconds have passed since the last failure.
    void Tick();
    // True while the next tick has something to do on time: the connection
    // is down (a reconnect is due some time), or the library has closed a
    // broken socket and the loss is noticed by the next tick's pass.
    bool WaitsOnTick() const;
    // Publishes `message` on `topic` (as the tasks name it, "client/..."; the
    // topic prefix is put in front here) at QoS 0, not retained, logged with
    // "publish" once handed to the library. While the link is down (or up but
    // not yet subscribed again) the message is held instead, in order, and
    // sent right after the next subscription, before anything newer; held
    // messages older than "hold-sec" or beyond "hold-max" are dropped, and
    // with either at 0 nothing is held. Each step has its own log line.
    void Publish(const std::string& topic, const Json::Value& message);
    // Messages waiting for the link to come back.
    std::size_t HeldCount() const { return m_held.size(); }
    // Disconnects and destroys the client; called by the agent's Shutdown
    // before mosquitto_lib_cleanup, and safe to call again.
    void Shutdown();

    // Sees every message handed to Publish (topic and JSON text), connected or not.
    using PublishObserver = std::function<void(const std::string& topic, const std::string& text)>;
    void SetPublishObserver(PublishObserver observer) { m_publishObserver = std::move(observer); }

    // The settings this run uses (read once, by Connect).
    const std::string& ClientId() const { return m_clientId; }
    // "" or a prefix ending in "/": the agent subscribes to prefix + "server/#"
    // and publishes on prefix + "client/..."; the tasks never see it.
    const std::string& TopicPrefix() const { return m_topicPrefix; }
    bool UsesTls() const { return m_tls; }

    CKemvarAgent* const agent;
    mosquitto* mosq = nullptr;
    // The last connect or reconnect call succeeded and no loss has been seen since;
    // the host enables its test-echo command by it.
    bool connected = false;
    // Monotonic ms of the last failed connect, detected loss or failed reconnect.
    std::int64_t lastFailureTick = 0;

private:
    static void OnConnectTrampoline(mosquitto* mosq, void* self, int rc);
    static void OnMessageTrampoline(mosquitto* mosq, void* self, const mosquitto_message* message);
    static void OnLogTrampoline(mosquitto* mosq, void* self, int level, const char* text);
    static void OnSubscribeTrampoline(mosquitto* mosq, void* self, int mid, int count, const int* granted);

    void OnConnect(int rc);
    void OnSubscribed();
    // Inside the library's callback: only takes the message, for DispatchReceived.
    void OnMessage(const mosquitto_message& message);
    // Hands the messages taken from the library to the tasks, in the order
    // they came, once the library's call has returned: an answer published
    // there goes on the wire at once, before its log lines and records.
    void DispatchReceived();
    void HandleMessage(const std::string& wireTopic, std::string text);

    // Makes one connection attempt: the first one (Connect) or a retry (Tick).
    void Attempt(bool first);

    // Held messages: kept while the link is down, sent once it is back.
    struct HeldMessage
    {
        std::string topic;
        std::string text;
        std::string label; // "correlationId ..." or "patId ...", for the log
        std::string traceId;
        std::int64_t heldAtMs = 0;
    };
    // Hands the text to the library and logs "publish"; the library's result.
    int HandToBroker(const std::string& topic, const std::string& text);
    // Outside a read pass: the broker's end of the connection waits unread.
    bool BrokerEndedUnseen() const;
    // Whether the library may not have written what it was just handed.
    bool LibraryMayHoldIt() const;
    // Keeps a message the library may not have written, for HoldUnwritten.
    void KeepUntilWritten(HeldMessage message);
    // After a lost connection: what the library had not written yet is held
    // for the next one, ahead of anything held already.
    void HoldUnwritten();
    // Forgets the messages kept for HoldUnwritten once the library has written.
    void ForgetWritten();
    // `topic` as it goes on the wire: behind the topic prefix.
    std::string WireTopic(const std::string& topic) const;
    // A journal event of the link, named by the broker's address.
    void RecordLinkEvent(const char* kind, const std::string& text);
    void ReportPublishFailure(const std::string& topic, const std::string& label, int rc, const std::string& traceId);
    // `heldBehind`: messages held already that wait behind this one (set
    // aside while the unwritten ones are put ahead of them); the log's count
    // includes them.
    void HoldMessage(HeldMessage message, std::size_t heldBehind = 0);
    // Drops the oldest held messages until `keep` are left and a message of
    // `incomingBytes` more fits the memory bound, telling each which bound
    // it met (`holdMax` for the count).
    void DropOldestHeld(std::size_t keep, int holdMax, std::size_t incomingBytes);
    // m_held's ends, keeping m_heldBytes.
    void AddHeld(HeldMessage message);
    HeldMessage TakeOldestHeld();
    void SendHeldMessages();
    void DropExpiredHeldMessages();
    void DropHeldMessage(const HeldMessage& message, const std::string& reason);

    void Reconnect();
    // Builds the TLS context and hands it to the library, once; false (with
    // m_tlsSetupError) while a file cannot be loaded.
    bool PrepareTls();
    // A library call's result: a TLS error before the broker accepted the
    // session is a refused handshake, reported once per attempt.
    void NoteLibraryResult(int rc);
    void ReportRefusal(const MqttRefusal& refusal);
    void RunNetworkPass();
    // At a stop: writes what the library still holds, for a bounded time.
    void WriteOutBeforeStop();
    void ReportUnsentAtStop(const std::string& what);
    // Reads while the socket has input (`readable`: it was just found so, and
    // the first read goes ahead without a look); false when a read failed or
    // the library's socket is gone.
    bool ReadPendingPackets(bool readable = false);
    void FlushWrites();
    void OnSocketReadable();
    void OnSocketWritable();
    void WatchSocket();
    void UnwatchSocket();
    void Log(const std::string& prefix, const std::string& text);

    std::string m_host;
    int m_port = 0;
    std::string m_clientId;
    std::string m_topicPrefix;
    std::string m_username;
    std::string m_password; // never logged, shown or reported
    bool m_tls = false;
    MqttTlsSettings m_tlsSettings;
    bool m_tlsReady = false;
    std::string m_tlsSetupError;
    MqttTlsVerifyResult m_verifyResult;
    std::string m_libraryTlsError;  // the last "OpenSSL Error" the library logged
    bool m_connectCalled = false;   // mosquitto_connect has stored host and port
    bool m_sessionAccepted = false; // CONNACK 0 came in this attempt
    bool m_refusalReported = false; // this attempt's refusal has been logged

    PublishObserver m_publishObserver;
    std::deque<HeldMessage> m_held;
    std::size_t m_heldBytes = 0; // the texts of m_held together
    // Handed to the library in the current pass and not written yet (inside
    // its callback, or the socket was full); cleared once a write succeeds.
    std::deque<HeldMessage> m_unwritten;
    // The broker acknowledged our subscription on the current connection: only
    // then is the link back for held messages (and the robot hears us again).
    bool m_subscribed = false;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    int m_watchedSocket = -1;
    // Messages the library delivered in the current pass, not dispatched yet.
    struct ReceivedMessage
    {
        std::string topic; // as on the wire, prefix and all
        std::string text;
    };
    std::deque<ReceivedMessage> m_received;
    bool m_dispatching = false;
    // Depth of our calls into libmosquitto that are still on the stack. While it
    // is not 0 we may be inside a library callback, where the library must not
    // be driven again (it holds its callback lock there).
    int m_libraryDepth = 0;
};
