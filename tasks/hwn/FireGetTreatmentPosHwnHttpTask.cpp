/*
 * Fetches HWN's treatment positions over HTTP and hands them to the host. Fire posts
 * "RBT_GetTreatmentPos" and waits under a step time limit. OnHttpResponse reads an answer only in
 * that waiting state, shows any list and resets. OnTimeout resets a wait that got no answer.
 * ReadPositions is static and parses apart from any task state.
 */
#include "tasks/hwn/FireGetTreatmentPosHwnHttpTask.h"

#include "core/KemvarAgent.h"
#include "core/KemvarAgentCallback.h"
#include "hwn/http/HwnHttpService.h"

namespace
{
const char* const kTreatmentPosApi = "RBT_GetTreatmentPos";

enum State
{
    kIdle = 0,
    kWaitingForAnswer = 1,
};
}

CFireGetTreatmentPosHwnHttpTask::CFireGetTreatmentPosHwnHttpTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "FireGetTreatmentPos")
{
}

void CFireGetTreatmentPosHwnHttpTask::Fire()
{
    // The menu command is enabled only while the task is idle, so the state is not checked here.
    Json::Value request(Json::objectValue);
    agent->httpService.AddCommonFields(kHwnAgentYyk, request);
    request["_API_NAME"] = kTreatmentPosApi;
    if (agent->httpService.Submit(request))
    {
        ++Counters().accepted;
        Advance(kStepTimeLimit);
    }
    else
        ReportError("http error");
}

void CFireGetTreatmentPosHwnHttpTask::OnHttpResponse(const Json::Value& response)
{
    // An answer that arrives while idle, such as one after a timeout has already reset the task,
    // is ignored.
    if (state != kWaitingForAnswer)
        return;
    int skipped = 0;
    const std::optional<std::vector<TreatmentPosition>> positions = ReadPositions(response, skipped);
    if (skipped > 0)
        TaskLog("skipped " + std::to_string(skipped) + " position(s) without a text POS_CD");
    // A std::nullopt, from an unreadable or non-"OK" answer, shows nothing; an "EMPTY" answer
    // still shows an empty list.
    if (positions)
    {
        // May block in the host's modal dialog; events keep arriving meanwhile,
        // and this task may time out or see another answer before it returns.
        agent->ShowPosList(*positions);
    }
    // Reached for every answer read in the waiting state, whether it was shown or not, so the next
    // menu command finds the task idle.
    CKemvarAgentTask::Reset();
}

void CFireGetTreatmentPosHwnHttpTask::OnTimeout()
{
    if (state == kWaitingForAnswer)
        Reset();
}

std::optional<std::vector<TreatmentPosition>> CFireGetTreatmentPosHwnHttpTask::ReadPositions(
    const Json::Value& response, int& skipped)
{
    skipped = 0;
    HwnResult result;
    // A non-object response, or one HwnResult cannot parse, gives no list, which is distinct from
    // an empty one.
    if (!response.isObject() || !result.Parse(response))
        return std::nullopt;
    if (result.result == "EMPTY")
        return std::vector<TreatmentPosition>();
    if (result.result != "OK")
        return std::nullopt;
    const Json::Value& data = response["DATA"];
    if (!data.isArray())
        return std::nullopt;
    std::vector<TreatmentPosition> positions;
    // Example: DATA [{"POS_CD":"A1","POS_NM":"Gate"}, 5, {"POS_CD":7}] yields one position
    // ("A1","Gate") with skipped = 2.
    for (const Json::Value& position : data)
    {
        if (!position.isObject() || !position["POS_CD"].isString())
        {
            ++skipped;
            continue;
        }
        const Json::Value& name = position["POS_NM"];
        positions.push_back({position["POS_CD"].asString(), name.isString() ? name.asString() : std::string()});
    }
    return positions;
}
