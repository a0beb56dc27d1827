#include "robot/RobotMqttService.h"

#include "core/JsonText.h"

CRobotMqttService::CRobotMqttService(CKemvarAgent* agent)
    : agent(agent)
{
}

CRobotMqttService::~CRobotMqttService()
{
    Shutdown();
}

void CRobotMqttService::Connect()
{
}

void CRobotMqttService::Tick()
{
}

void CRobotMqttService::Publish(const std::string& topic, const Json::Value& message)
{
    if (m_publishObserver)
        m_publishObserver(topic, WriteJson(message));
}

void CRobotMqttService::Shutdown()
{
}
