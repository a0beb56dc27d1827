#pragma once

#include <string>

#include "core/KemvarAgentTask.h"
#include "robot/RobotMessage.h"

// Passes the robot's "server/changePatientForTreatment" on to HWN and tells
// the robot how HWN answered.
class CResChangePatientForTreatmentRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResChangePatientForTreatmentRobotTask(CKemvarAgent* agent);

    void OnHttpResponse(const Json::Value& response) override;
    void OnMqttMessage(const std::string& topic, const Json::Value& message) override;

    RobotRequestHeader header;
    std::string patId;
    std::string patNm;
    std::string deptCd;
    std::string deptNm;
    std::string chairCd;
    std::string chairNm;
    std::string drCd;
    std::string drNm;
};
