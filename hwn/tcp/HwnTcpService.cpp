#include "hwn/tcp/HwnTcpService.h"

void CHwnTcpMsgSocket::SendJson(const Json::Value&)
{
}

CHwnTcpService::CHwnTcpService(CKemvarAgent* agent)
    : agent(agent)
{
}

CHwnTcpService::~CHwnTcpService() = default;

void CHwnTcpService::Initialize()
{
}

void CHwnTcpService::Shutdown()
{
}

void CHwnTcpService::FillReplyFields(Json::Value&, const std::string&, const std::string&)
{
}

void CHwnTcpService::SendReply(CHwnTcpMsgSocket&, const std::string&, const std::string&)
{
}
