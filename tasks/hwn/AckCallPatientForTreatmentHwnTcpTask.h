#pragma once

#include "core/KemvarAgentTask.h"

class CAckCallPatientForTreatmentHwnTcpTask final : public CKemvarAgentTask
{
public:
    explicit CAckCallPatientForTreatmentHwnTcpTask(CKemvarAgent* agent);
};
