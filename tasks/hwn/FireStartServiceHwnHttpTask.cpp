#include "tasks/hwn/FireStartServiceHwnHttpTask.h"

#include <chrono>
#include <cstdio>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "hwn/http/HwnHttpService.h"
#include "hwn/tcp/HwnTcpService.h"

namespace
{
const char* const kAgentInfoApi = "RBT_GetRobotAgentInfo";
const char* const kRefusal = "비정상적 접근 오류";

enum State
{
    kIdle = 0,
    kWaitingForQuery = 1,  // "RBT_StartService" posted; HWN has not asked yet
    kWaitingForAnswer = 2, // the query answered; waiting for HWN's HTTP answer
};
}

CFireStartServiceHwnHttpTask::CFireStartServiceHwnHttpTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "FireStartService")
{
}

void CFireStartServiceHwnHttpTask::Fire()
{
    if (state != kIdle)
        return;
    Json::Value request(Json::objectValue);
    agent->httpService.AddCommonFields(kHwnAgentHwn, request);
    request["_API_NAME"] = kApiName;
    char address[100];
    std::snprintf(address, sizeof address, "%s:%d", agent->tcpService.outerIp.c_str(), agent->tcpService.outerPort);
    request["AGT_ADDR"] = address;
    ++agent->stats.registration.attempts;
    if (agent->httpService.Submit(request))
    {
        ++Counters().accepted;
        Advance(kRegistrationQueryTimeLimit);
    }
    else
    {
        Conclude(false, "the call could not be handed to HWN (all calls busy)");
        ReportError("http error");
    }
}

void CFireStartServiceHwnHttpTask::OnTimeout()
{
    Conclude(false, state == kWaitingForQuery ? "HWN did not check the agent's address in time"
                                              : "HWN did not answer in time");
    CKemvarAgentTask::OnTimeout();
}

void CFireStartServiceHwnHttpTask::OnTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message)
{
    if (JsonMemberText(message, "_API_NAME") != kAgentInfoApi)
        return;
    if (state != kWaitingForQuery)
    {
        // Nobody asked HWN to check us now: refuse, and drop any registration under way.
        CHwnTcpService::SendReply(socket, "ERROR", kRefusal);
        if (state != kIdle)
            Conclude(false, "HWN checked the agent's address out of turn");
        Reset();
        return;
    }
    Json::Value answer(Json::objectValue);
    CHwnTcpService::FillReplyFields(answer, "OK");
    Json::Value info(Json::objectValue);
    info["AGT_INFO"] = "";
    Json::Value data(Json::arrayValue);
    data.append(info);
    answer["DATA"] = data;
    socket.SendJson(answer);
    // The check and its reply are in the frame's own chain; the
    // registration's chain points to it, so --trace shows the whole exchange.
    agent->journal.RecordEvent(kJournalLinkAgent, "address-checked", kAgentInfoApi,
                               "HWN checked the agent's address (trace " + agent->journal.CurrentTrace() + ")",
                               traceId);
    const std::string registration = traceId;
    Advance(kStepTimeLimit);
    traceId = registration; // how the registration ends belongs to its chain
}

void CFireStartServiceHwnHttpTask::OnHttpResponse(const Json::Value& response)
{
    switch (state)
    {
    case kWaitingForQuery:
        // HWN answered without checking our address first: not a registration.
        Conclude(false, "HWN answered without checking the agent's address");
        Reset();
        agent->Log("", "error", "invalid state");
        break;
    case kWaitingForAnswer:
    {
        // Any answer that carries "RESULT" completes the registration, whatever
        // it says; "MESSAGE" is not read, so its shape cannot stand in the way.
        if (HwnResult::HasResult(response))
        {
            agent->serviceStarted = true;
            Conclude(true, "RESULT " + JsonMemberText(response, "RESULT"));
        }
        else
        {
            Conclude(false, "HWN's answer has no RESULT");
        }
        Reset();
        break;
    }
    default:
        break;
    }
}

void CFireStartServiceHwnHttpTask::Conclude(bool registered, const std::string& why)
{
    // In the registration's own chain while one is under way, so --trace
    // shows how it ended.
    agent->NoteRegistration(registered, why, state != kIdle ? traceId : agent->journal.CurrentTrace());
}
