#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// A plain MQTT client for tests: it plays the robot (publishes requests,
// collects what the agent answers). It runs libmosquitto's own network thread,
// so it needs nothing from the Qt event loop that drives the agent; the waits
// spin that loop so the agent keeps running meanwhile.
//
//     CMqttTestClient robot(broker.Port());
//     ASSERT_TRUE(robot.Connect());
//     ASSERT_TRUE(robot.Subscribe("client/#"));
//     robot.Publish("server/echoMessage", R"({"id":"request/echoMessage", ...})");
//     ASSERT_TRUE(robot.WaitForMessages(1));
class CMqttTestClient final
{
public:
    struct Message
    {
        std::string topic;
        std::string payload;
    };

    explicit CMqttTestClient(int port, std::string clientId = "kemvar test robot");
    ~CMqttTestClient();

    CMqttTestClient(const CMqttTestClient&) = delete;
    CMqttTestClient& operator=(const CMqttTestClient&) = delete;

    // Before Connect: TLS trusting `caFile` (the broker's name is not
    // checked), and a username and password.
    bool UseTls(const std::string& caFile);
    void UseCredentials(const std::string& username, const std::string& password);

    // Connects to 127.0.0.1 and waits until the broker has accepted the session.
    bool Connect(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Subscribes and waits for the broker's acknowledgement.
    bool Subscribe(const std::string& pattern, int qos = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Publishes the bytes as they are (QoS 0, not retained) and waits until
    // they have been handed to the socket.
    bool Publish(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Disconnect();

    // Waits, spinning the Qt event loop, until at least `count` messages arrived.
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<Message> Messages() const;
    std::size_t MessageCount() const;
    void ClearMessages();

private:
    static void OnConnectTrampoline(mosquitto*, void* self, int rc);
    static void OnSubscribeTrampoline(mosquitto*, void* self, int mid, int count, const int* granted);
    static void OnPublishTrampoline(mosquitto*, void* self, int mid);
    static void OnMessageTrampoline(mosquitto*, void* self, const mosquitto_message* message);

    // Waits for `done` under the lock while spinning the Qt event loop.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

    const int m_port;
    const std::string m_clientId;
    mosquitto* m_mosq = nullptr;
    bool m_threadStarted = false;

    mutable std::mutex m_mutex;
    int m_connectResult = -1; // -1 = no answer yet
    std::vector<int> m_acknowledgedSubscriptions;
    std::vector<int> m_publishedIds;
    std::vector<Message> m_messages;
};
