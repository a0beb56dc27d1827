#pragma once

#include <string>

#include <json/value.h>

class CKemvarAgent;

// One HWN connection. Tasks answer on it only from within OnTcpMessage.
class CHwnTcpMsgSocket
{
public:
    void SendJson(const Json::Value& value);
};

// The agent's TCP listener for HWN's pushes.
class CHwnTcpService final
{
public:
    explicit CHwnTcpService(CKemvarAgent* agent);
    ~CHwnTcpService();

    CHwnTcpService(const CHwnTcpService&) = delete;
    CHwnTcpService& operator=(const CHwnTcpService&) = delete;

    void Initialize();
    void Shutdown();

    static void FillReplyFields(Json::Value& reply, const std::string& result, const std::string& message = {});
    static void SendReply(CHwnTcpMsgSocket& socket, const std::string& result, const std::string& message = {});

    CKemvarAgent* const agent;
    std::string ip;
    int port = 0;
    std::string outerIp;
    int outerPort = 0;
};
