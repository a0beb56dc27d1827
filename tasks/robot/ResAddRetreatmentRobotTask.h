#pragma once

#include <string>

#include "core/KemvarAgentTask.h"
#include "robot/RobotMessage.h"

// Books a follow-up treatment asked for on "server/addRetreatment" with HWN
// and tells the robot how HWN answered.
class CResAddRetreatmentRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResAddRetreatmentRobotTask(CKemvarAgent* agent);

    void OnHttpResponse(const Json::Value& response) override;
    void OnMqttMessage(const std::string& topic, const Json::Value& message) override;

    RobotRequestHeader header;
    std::string patId;
    std::string trtYmd;
    std::string custom1;
};
