#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "hwn/http/HwnHttpService.h"
#include "tasks/robot/RobotRequestTask.h"

// One reservation of HWN's "RBT_GetReservation" answer, named after HWN's members.
struct ReservationInfo
{
    std::string PAT_ID;
    std::string PAT_NM;
    std::string HP_NO;
    std::string BIRTH_YMD;
    std::string REG_YMD;
    std::string REG_TIME;
    std::string DEPT_CD;
    std::string DEPT_NM;
    std::string DR_CD;
    std::string DR_NM;
    std::string CUSTOM1;
};

// HWN's answer to "RBT_GetReservation": "RESULT", "MESSAGE" and the reservations.
struct ReservationResult : HwnResult
{
    // True for "OK" with an array "DATA" whose elements are all objects with
    // the eleven string members, and for "EMPTY"; false for anything else.
    bool Parse(const Json::Value& answer);

    std::vector<ReservationInfo> reservations;
};

// Answers the robot's "server/getReservation" with HWN's reservations of a
// patient in a fixed window around now.
class CResGetReservationRobotTask final : public CRobotRequestTask
{
public:
    explicit CResGetReservationRobotTask(CKemvarAgent* agent);

    // "START_DT" and "END_DT" for a query made at `now`: from nine days back
    // to one day ahead, local time, "YYYY-MM-DD HH:MM".
    static std::pair<std::string, std::string> ReservationWindow(std::time_t now);

    std::string patId;
    std::string hpNo;

private:
    void AddHwnMembers(const Json::Value& message, Json::Value& request) override;
    void AnswerRobot(const Json::Value& response) override;
};
