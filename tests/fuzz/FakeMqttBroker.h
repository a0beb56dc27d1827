#pragma once

#include <cstdint>
#include <string>

// The broker's end of one MQTT connection, played in the fuzzer's own process
// so that fuzzed payloads reach the agent through libmosquitto and the robot
// service exactly as a broker's would, without a broker's latency. It accepts
// one client at a time, answers CONNECT, SUBSCRIBE (one filter) and PINGREQ,
// and reads and drops everything else the client sends.
class CFakeMqttBroker final
{
public:
    CFakeMqttBroker();
    ~CFakeMqttBroker();

    CFakeMqttBroker(const CFakeMqttBroker&) = delete;
    CFakeMqttBroker& operator=(const CFakeMqttBroker&) = delete;

    // The loopback port it listens on (0 when listening failed).
    int Port() const { return m_port; }

    // Accepts a waiting client, if any; answers what the client sent so far.
    // Returns whether a client is connected and has been sent its CONNACK.
    bool Serve();

    // Sends one PUBLISH at QoS 0 (the whole packet, blocking until written).
    bool Publish(const std::string& topic, const std::string& payload);

    // PUBLISH packets received from the client (the agent's answers) so far.
    std::uint64_t PublishesReceived() const { return m_publishesReceived; }

private:
    void Drop();
    bool SendAll(const std::string& bytes);
    void HandlePackets();

    int m_listener = -1;
    int m_client = -1;
    int m_port = 0;
    bool m_acknowledged = false;
    std::string m_input;
    std::uint64_t m_publishesReceived = 0;
};
