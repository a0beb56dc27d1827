#pragma once

#include "core/KemvarAgentTask.h"

class CResCheckPatientRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResCheckPatientRobotTask(CKemvarAgent* agent);
};
