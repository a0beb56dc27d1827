/*
 * Relays HWN's patient-call pushes to the robot over MQTT. OnTcpMessage ignores any message whose
 * "_API_NAME" differs, keeps the call's text fields in the task's members, translates the position
 * code into a point of interest, and publishes the call inside a notice envelope. The socket is
 * never written to.
 */
#include "tasks/hwn/AckCallPatientForTreatmentHwnTcpTask.h"

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "robot/RobotMessage.h"
#include "robot/RobotMqttService.h"

namespace
{
const char* const kCallPatientApi = "RBT_CallPatientForTreatment";
const char* const kNoticeTopic = "client/callPatientForTreatment";
}

CAckCallPatientForTreatmentHwnTcpTask::CAckCallPatientForTreatmentHwnTcpTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "AckCallPatientForTreatment")
{
}

void CAckCallPatientForTreatmentHwnTcpTask::OnTcpMessage(CHwnTcpMsgSocket&, const Json::Value& message)
{
    // Any other API returns before the counters or the stored fields change.
    if (JsonMemberText(message, "_API_NAME") != kCallPatientApi)
        return;
    ++Counters().accepted;
    patId = JsonMemberText(message, "PAT_ID");
    patNm = JsonMemberText(message, "PAT_NM");
    deptCd = JsonMemberText(message, "DEPT_CD");
    deptNm = JsonMemberText(message, "DEPT_NM");
    chairCd = JsonMemberText(message, "CHAIR_CD");
    chairNm = JsonMemberText(message, "CHAIR_NM");
    drCd = JsonMemberText(message, "DR_CD");
    drNm = JsonMemberText(message, "DR_NM");
    posCd = JsonMemberText(message, "POS_CD");
    posNm = JsonMemberText(message, "POS_NM");

    // The robot knows points of interest, not HWN's positions; it gets the same
    // translated value as code and name ("POS_NM" is not used).
    bool mapped = false;
    // When the settings have no entry for posCd, `mapped` stays false; the returned value is still
    // relayed, so the call is not dropped.
    const std::string poi = agent->PosToPoi(posCd, mapped);
    if (!mapped)
        agent->stats.PatientCallUnmapped(posCd); // the host warns the operator
    Json::Value notice(Json::objectValue);
    notice["patId"] = patId;
    notice["patNm"] = patNm;
    // Date of birth and phone are not read from the push; the robot always gets them empty.
    notice["patDob"] = "";
    notice["patHp"] = "";
    notice["deptCd"] = deptCd;
    notice["deptNm"] = deptNm;
    notice["chairCd"] = chairCd;
    notice["chairNm"] = chairNm;
    notice["drCd"] = drCd;
    notice["drNm"] = drNm;
    notice["posCd"] = poi;
    notice["posNm"] = poi;

    Json::Value envelope = BuildNotice();
    envelope["notice"] = notice;
    agent->mqttService.Publish(kNoticeTopic, envelope);
    ++Counters().relayed;
}
