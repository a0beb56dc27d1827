#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "hwn/http/HwnHttpService.h"
#include "hwn/tcp/HwnTcpService.h"

namespace
{
const char* const kCallPatientApi = "RBT_CallPatientForTreatment";
// HWN takes the test call as coming from its EMR, not from our configured platform.
const char* const kTestPlatformId = "EMR";

enum State
{
    kIdle = 0,
    kWaitingForPush = 1,   // test call posted; HWN has not pushed it back yet
    kWaitingForAnswer = 2, // push answered "OK"; waiting for HWN's HTTP answer
};
}

CFireCallPatientForTreatmentHwnHttpTask::CFireCallPatientForTreatmentHwnHttpTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "FireCallPatientForTreatment")
{
}

void CFireCallPatientForTreatmentHwnHttpTask::Fire()
{
    if (state != kIdle)
    {
        ++Counters().refusedBusy;
        ReportError("error: sending..");
        return;
    }
    Json::Value request(Json::objectValue);
    agent->httpService.AddCommonFields(kHwnAgentRbt, request);
    request["_API_NAME"] = kCallPatientApi;
    request["_PLATFORM_ID"] = kTestPlatformId;
    request["PAT_ID"] = "00001";
    request["PAT_NM"] = "가나다";
    request["DEPT_CD"] = "50";
    request["DEPT_NM"] = "치과";
    request["CHAIR_CD"] = "Slot1";
    request["CHAIR_NM"] = "체어1";
    request["DR_CD"] = "00000000";
    request["DR_NM"] = "라마바";
    request["POS_CD"] = testPosCode;
    request["POS_NM"] = testPosName;
    if (agent->httpService.Submit(request))
    {
        ++Counters().accepted;
        Advance(kStepTimeLimit);
    }
    else
        ReportError("http error");
}

void CFireCallPatientForTreatmentHwnHttpTask::OnTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message)
{
    // Only the push that our own test call causes gets an answer, and only once.
    if (state != kWaitingForPush)
        return;
    if (JsonMemberText(message, "_API_NAME") != kCallPatientApi)
        return;
    CHwnTcpService::SendReply(socket, "OK");
    Advance(kStepTimeLimit);
}

void CFireCallPatientForTreatmentHwnHttpTask::OnHttpResponse(const Json::Value&)
{
    // Any answer ends the test call; nothing in it says which request it answers.
    if (state > kIdle)
        Reset();
}
