#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

class CKemvarAgent;
struct mosquitto;

// The agent's MQTT client towards the robot, driven from the agent's thread.
class CRobotMqttService final
{
public:
    explicit CRobotMqttService(CKemvarAgent* agent);
    ~CRobotMqttService();

    CRobotMqttService(const CRobotMqttService&) = delete;
    CRobotMqttService& operator=(const CRobotMqttService&) = delete;

    void Connect();
    void Tick();
    void Publish(const std::string& topic, const Json::Value& message);
    void Shutdown();

    // Sees every message handed to Publish (topic and JSON text), connected or not.
    using PublishObserver = std::function<void(const std::string& topic, const std::string& text)>;
    void SetPublishObserver(PublishObserver observer) { m_publishObserver = std::move(observer); }

    CKemvarAgent* const agent;
    mosquitto* mosq = nullptr;
    bool connected = false;
    std::int64_t lastFailureTick = 0;

private:
    PublishObserver m_publishObserver;
};
