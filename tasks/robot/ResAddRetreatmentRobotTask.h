#pragma once

#include "core/KemvarAgentTask.h"

class CResAddRetreatmentRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResAddRetreatmentRobotTask(CKemvarAgent* agent);
};
