#pragma once

#include <string>
#include <vector>

#include "hwn/http/HwnHttpService.h"
#include "tasks/robot/RobotRequestTask.h"

// One patient of HWN's "RBT_CheckPatient" answer.
struct PatientInfo
{
    std::string patId;
    std::string patNm;
    std::string patHp;
    std::string patDob;
};

// HWN's answer to "RBT_CheckPatient": "RESULT", "MESSAGE" and the patients.
struct CheckPatientResult : HwnResult
{
    // True for "OK" with an array "DATA" whose elements are all objects with
    // the four string members, and for "EMPTY"; false for anything else. The
    // two test patients get their fixed names here.
    bool Parse(const Json::Value& answer);

    std::vector<PatientInfo> patients;
};

// Answers the robot's "server/checkPatient" with HWN's patients for "patId".
class CResCheckPatientRobotTask final : public CRobotRequestTask
{
public:
    explicit CResCheckPatientRobotTask(CKemvarAgent* agent);

    std::string patId;

private:
    void AddHwnMembers(const Json::Value& message, Json::Value& request) override;
    void AnswerRobot(const Json::Value& response) override;
};
