#pragma once

#include <string>

#include "core/KemvarAgentTask.h"
#include "robot/RobotMessage.h"

// Relays a titled message from the robot ("server/sendMessage") to HWN and
// tells the robot how HWN answered.
class CResSendMessageRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResSendMessageRobotTask(CKemvarAgent* agent);

    void OnHttpResponse(const Json::Value& response) override;
    void OnMqttMessage(const std::string& topic, const Json::Value& message) override;

    RobotRequestHeader header;
    std::string title;
    std::string content;
};
