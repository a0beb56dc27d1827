#include "hwn/http/HwnHttpService.h"

bool HwnResult::Parse(const Json::Value&)
{
    return false;
}

CHwnHttpService::CHwnHttpService(CKemvarAgent* agent)
    : agent(agent)
{
}

CHwnHttpService::~CHwnHttpService() = default;

void CHwnHttpService::Initialize()
{
}

void CHwnHttpService::Shutdown()
{
}

bool CHwnHttpService::Submit(const Json::Value&)
{
    return false;
}

bool CHwnHttpService::AddCommonFields(int, Json::Value&)
{
    return true;
}
