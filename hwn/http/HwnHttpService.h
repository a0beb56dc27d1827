#pragma once

#include <string>

#include <json/value.h>

class CKemvarAgent;

// "AGT_GB" of an HWN request: which kind of agent is calling.
enum HwnAgentKind
{
    kHwnAgentHwn = 0,
    kHwnAgentRbt = 1,
    kHwnAgentYyk = 2,
};

// The common part of an HWN answer: "RESULT" and "MESSAGE".
struct HwnResult
{
    std::string result;
    std::string message;

    bool Parse(const Json::Value& answer);
};

// The agent's client of the HWN JSON-over-HTTPS API.
class CHwnHttpService final
{
public:
    explicit CHwnHttpService(CKemvarAgent* agent);
    ~CHwnHttpService();

    CHwnHttpService(const CHwnHttpService&) = delete;
    CHwnHttpService& operator=(const CHwnHttpService&) = delete;

    void Initialize();
    // Stops the three workers (bounded wait each); later completions are dropped.
    void Shutdown();

    bool Submit(const Json::Value& request);
    bool AddCommonFields(int agentKind, Json::Value& request);

    CKemvarAgent* const agent;
};
