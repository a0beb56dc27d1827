/*
 * Answers the robot's reservation query by asking HWN for one patient's reservations.
 * AddHwnMembers copies "patId" and "hpNo" from the request and adds the start and end that
 * ReservationWindow derives from one clock reading. AnswerRobot parses HWN's answer through the
 * kReservationMembers table into a ReservationResult. It returns that list to the robot as
 * "reservationArr", and reports the failed result code when the answer cannot be read.
 */
#include "tasks/robot/ResGetReservationRobotTask.h"

#include <chrono>
#include <cstdio>

namespace
{
const RobotApi kApi = {"server/getReservation", "client/getReservation", "response/getReservation",
                       "RBT_GetReservation"};

// The robot's "startDt" and "endDt" are not used: HWN is always asked for
// this window, measured from one reading of the clock.
constexpr std::chrono::seconds kWindowAhead{86400};
// Ten days in seconds, against the one day ahead above.
constexpr std::chrono::seconds kWindowLength{864000};

// HWN member, robot member, and where the value is kept.
const ListMember<ReservationInfo> kReservationMembers[] = {
    {"PAT_ID", "patId", &ReservationInfo::PAT_ID},     {"PAT_NM", "patNm", &ReservationInfo::PAT_NM},
    {"HP_NO", "hpNo", &ReservationInfo::HP_NO},        {"BIRTH_YMD", "birthYmd", &ReservationInfo::BIRTH_YMD},
    {"REG_YMD", "regYmd", &ReservationInfo::REG_YMD},  {"REG_TIME", "regTime", &ReservationInfo::REG_TIME},
    {"DEPT_CD", "deptCd", &ReservationInfo::DEPT_CD},  {"DEPT_NM", "deptNm", &ReservationInfo::DEPT_NM},
    {"DR_CD", "drCd", &ReservationInfo::DR_CD},        {"DR_NM", "drNm", &ReservationInfo::DR_NM},
    {"CUSTOM1", "custom1", &ReservationInfo::CUSTOM1},
};

// tm_year counts from 1900 and tm_mon from 0, hence the offsets. Seconds are dropped, so two times
// within the same minute give the same text.
std::string LocalMinuteText(std::time_t seconds)
{
    std::tm t{};
    localtime_r(&seconds, &t);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min);
    return buffer;
}
}

bool ReservationResult::Parse(const Json::Value& answer)
{
    // Short-circuits: if HwnResult cannot parse the answer, the list is never read and
    // reservations stays empty.
    return HwnResult::Parse(answer) && ReadHwnList(answer, result, kReservationMembers, reservations);
}

CResGetReservationRobotTask::CResGetReservationRobotTask(CKemvarAgent* agent)
    : CRobotRequestTask(agent, "ResGetReservation", kApi)
{
}

std::pair<std::string, std::string> CResGetReservationRobotTask::ReservationWindow(std::time_t now)
{
    // Example: with now = 1000000, end is 1086400 and start is 222400, and both are then formatted
    // in local time.
    const std::time_t end = now + static_cast<std::time_t>(kWindowAhead.count());
    const std::time_t start = end - static_cast<std::time_t>(kWindowLength.count());
    return {LocalMinuteText(start), LocalMinuteText(end)};
}

void CResGetReservationRobotTask::AddHwnMembers(const Json::Value& message, Json::Value& request)
{
    patId = RequestParameterText(message, "patId");
    hpNo = RequestParameterText(message, "hpNo");
    // The clock is read once here, so start and end come from the same instant at which the
    // request is built.
    const auto [start, end] = ReservationWindow(std::time(nullptr));
    request["PAT_ID"] = patId;
    request["HP_NO"] = hpNo;
    request["START_DT"] = start;
    request["END_DT"] = end;
}

void CResGetReservationRobotTask::AnswerRobot(const Json::Value& response)
{
    ReservationResult answer;
    const bool read = answer.Parse(response);
    // An unreadable answer reports kRobotResultFailed here, unlike the patient check, which
    // reports its refusal code.
    AnswerWithList(read, answer, "reservationArr", RobotList(answer.reservations, kReservationMembers),
                   kRobotResultFailed);
}
