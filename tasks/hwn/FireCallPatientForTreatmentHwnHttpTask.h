#pragma once

#include <string>

#include "core/KemvarAgentTask.h"

class CFireCallPatientForTreatmentHwnHttpTask final : public CKemvarAgentTask
{
public:
    explicit CFireCallPatientForTreatmentHwnHttpTask(CKemvarAgent* agent);

    std::string testPosCode;
    std::string testPosName;
};
