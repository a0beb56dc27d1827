/*
 * Wraps a libmosquitto client for tests. The library's network thread runs the connection, and its
 * callbacks record connect results, acknowledged subscription and publish ids, and received
 * messages under m_mutex. The test thread starts an operation, keeps the message id the library
 * returns, and WaitFor polls the recorded state under the same mutex until the id or result
 * appears or the limit passes. Only Connect starts the network thread, so acknowledgements need a
 * successful Connect first.
 */
#include "tests/support/MqttTestClient.h"

#include <algorithm>

#include <mosquitto.h>

#include "tests/support/Wait.h"

namespace
{
const char* const kLoopback = "127.0.0.1";
constexpr int kKeepaliveSec = 60;
}

CMqttTestClient::CMqttTestClient(int port, std::string clientId)
    : m_port(port)
    , m_clientId(std::move(clientId))
{
    // Each instance initialises the library and cleans it up in its destructor.
    mosquitto_lib_init();
    // this is the userdata that each trampoline casts back to reach this client.
    m_mosq = mosquitto_new(m_clientId.c_str(), true, this);
    // If creation failed, every later call returns false or does nothing, because each one checks
    // m_mosq.
    if (!m_mosq)
        return;
    mosquitto_connect_callback_set(m_mosq, &CMqttTestClient::OnConnectTrampoline);
    mosquitto_subscribe_callback_set(m_mosq, &CMqttTestClient::OnSubscribeTrampoline);
    mosquitto_publish_callback_set(m_mosq, &CMqttTestClient::OnPublishTrampoline);
    mosquitto_message_callback_set(m_mosq, &CMqttTestClient::OnMessageTrampoline);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
}

CMqttTestClient::~CMqttTestClient()
{
    Disconnect();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
    mosquitto_lib_cleanup();
}

bool CMqttTestClient::UseTls(const std::string& caFile)
{
    return m_mosq && mosquitto_tls_set(m_mosq, caFile.c_str(), nullptr, nullptr, nullptr, nullptr) == MOSQ_ERR_SUCCESS &&
           mosquitto_tls_insecure_set(m_mosq, true) == MOSQ_ERR_SUCCESS;
}

void CMqttTestClient::UseCredentials(const std::string& username, const std::string& password)
{
    if (m_mosq)
        mosquitto_username_pw_set(m_mosq, username.c_str(), password.c_str());
}

bool CMqttTestClient::Connect(std::chrono::milliseconds limit)
{
    if (!m_mosq)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Resetting to -1 keeps the result of an earlier connect from ending this wait. A refusal
        // stores a nonzero code, so the wait runs to its limit.
        m_connectResult = -1;
    }
    if (mosquitto_connect(m_mosq, kLoopback, m_port, kKeepaliveSec) != MOSQ_ERR_SUCCESS)
        return false;
    // The network thread starts once and survives reconnects; Disconnect stops it.
    if (!m_threadStarted)
        m_threadStarted = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    return m_threadStarted && WaitFor([this] { return m_connectResult == 0; }, limit);
}

bool CMqttTestClient::Subscribe(const std::string& pattern, int qos, std::chrono::milliseconds limit)
{
    int mid = 0;
    if (!m_mosq || mosquitto_subscribe(m_mosq, &mid, pattern.c_str(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    return WaitFor(
        [this, mid] {
            return std::find(m_acknowledgedSubscriptions.begin(), m_acknowledgedSubscriptions.end(), mid) !=
                   m_acknowledgedSubscriptions.end();
        },
        limit);
}

bool CMqttTestClient::Publish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit)
{
    int mid = 0;
    // The message goes out with QoS 0 and no retain. For QoS 0 the publish callback fires once the
    // message is sent, so the wait means written out, not delivered.
    if (!m_mosq || mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 0, false) != MOSQ_ERR_SUCCESS)
        return false;
    return WaitFor(
        [this, mid] { return std::find(m_publishedIds.begin(), m_publishedIds.end(), mid) != m_publishedIds.end(); },
        limit);
}

void CMqttTestClient::Disconnect()
{
    if (!m_mosq)
        return;
    // Disconnecting first lets the non-forced loop_stop end, since the thread exits after handling
    // the disconnect.
    mosquitto_disconnect(m_mosq);
    if (m_threadStarted)
    {
        mosquitto_loop_stop(m_mosq, false);
        m_threadStarted = false;
    }
}

bool CMqttTestClient::WaitForMessages(std::size_t count, std::chrono::milliseconds limit)
{
    // Counts every stored message, including those from before this call unless ClearMessages ran.
    return WaitFor([this, count] { return m_messages.size() >= count; }, limit);
}

std::vector<CMqttTestClient::Message> CMqttTestClient::Messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller reads it without the lock while callbacks keep adding.
    return m_messages;
}

std::size_t CMqttTestClient::MessageCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
}

void CMqttTestClient::ClearMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
}

bool CMqttTestClient::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const
{
    // done runs with m_mutex held, so it sees the vectors consistent with the callbacks. It must
    // not lock m_mutex itself, because std::mutex is not recursive.
    return WaitUntil(
        [this, &done] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return done();
        },
        limit);
}

// The callbacks below run on libmosquitto's network thread.

void CMqttTestClient::OnConnectTrampoline(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<CMqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(client->m_mutex);
    client->m_connectResult = rc;
}

void CMqttTestClient::OnSubscribeTrampoline(mosquitto*, void* self, int mid, int, const int*)
{
    auto* client = static_cast<CMqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(client->m_mutex);
    client->m_acknowledgedSubscriptions.push_back(mid);
}

void CMqttTestClient::OnPublishTrampoline(mosquitto*, void* self, int mid)
{
    auto* client = static_cast<CMqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(client->m_mutex);
    client->m_publishedIds.push_back(mid);
}

void CMqttTestClient::OnMessageTrampoline(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<CMqttTestClient*>(self);
    // The copy is built before locking, so the lock covers only the push_back. Topic and payload
    // are copied because the message belongs to the library after the callback returns. A null
    // topic becomes "".
    Message copy;
    copy.topic = message->topic ? message->topic : "";
    if (message->payload && message->payloadlen > 0)
        copy.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    std::lock_guard<std::mutex> lock(client->m_mutex);
    client->m_messages.push_back(std::move(copy));
}
