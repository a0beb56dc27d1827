#pragma once

#include "core/KemvarAgentTask.h"

class CResChangePatientForTreatmentRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResChangePatientForTreatmentRobotTask(CKemvarAgent* agent);
};
