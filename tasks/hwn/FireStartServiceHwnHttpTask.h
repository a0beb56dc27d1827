#pragma once

#include "core/KemvarAgentTask.h"

// Registers the agent with HWN: "RBT_StartService" tells HWN where the agent's
// TCP service listens; HWN is expected to connect there and ask
// "RBT_GetRobotAgentInfo" before it answers the HTTP call. Only that order
// counts as a registration.
class CFireStartServiceHwnHttpTask final : public CKemvarAgentTask
{
public:
    // The HWN API the registration calls, which also names its journal events.
    static constexpr const char* kApiName = "RBT_StartService";

    explicit CFireStartServiceHwnHttpTask(CKemvarAgent* agent);

    void Fire() override;
    void OnHttpResponse(const Json::Value& response) override;
    void OnTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message) override;
    void OnTimeout() override;

private:
    void Conclude(bool registered, const std::string& why);
};
