#pragma once

#include "core/KemvarAgentTask.h"

class CResEchoMessageRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResEchoMessageRobotTask(CKemvarAgent* agent);
};
