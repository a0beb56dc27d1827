#pragma once

#include <string>

#include "core/KemvarAgentTask.h"

// The operator's test of a patient call: asks HWN over HTTP to call a fixed test
// patient to `testPosCode`, and answers HWN's resulting TCP push with "OK" while
// that test is in flight. The relay to the robot is another task's job.
class CFireCallPatientForTreatmentHwnHttpTask final : public CKemvarAgentTask
{
public:
    explicit CFireCallPatientForTreatmentHwnHttpTask(CKemvarAgent* agent);

    void Fire() override;
    void OnHttpResponse(const Json::Value& response) override;
    void OnTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message) override;

    // Set by the test menu commands before they fire the task.
    std::string testPosCode;
    std::string testPosName;
};
