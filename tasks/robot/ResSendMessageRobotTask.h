#pragma once

#include "core/KemvarAgentTask.h"

class CResSendMessageRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResSendMessageRobotTask(CKemvarAgent* agent);
};
