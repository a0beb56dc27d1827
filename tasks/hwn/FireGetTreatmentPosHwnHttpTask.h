#pragma once

#include "core/KemvarAgentTask.h"

class CFireGetTreatmentPosHwnHttpTask final : public CKemvarAgentTask
{
public:
    explicit CFireGetTreatmentPosHwnHttpTask(CKemvarAgent* agent);
};
