#include "tasks/hwn/FireStartServiceHwnHttpTask.h"

CFireStartServiceHwnHttpTask::CFireStartServiceHwnHttpTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "FireStartService")
{
}
