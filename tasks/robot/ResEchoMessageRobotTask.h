#pragma once

#include <string>

#include "core/KemvarAgentTask.h"
#include "robot/RobotMessage.h"

// Answers the robot's echo request at once with the text it was sent, without
// HWN. It never leaves state 0, so it is never busy.
class CResEchoMessageRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResEchoMessageRobotTask(CKemvarAgent* agent);

    void OnMqttMessage(const std::string& topic, const Json::Value& message) override;

    RobotRequestHeader header; // of the last request
    std::string text;          // the last request's "message"
};
