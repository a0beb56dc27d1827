#pragma once

#include "core/KemvarAgentTask.h"

class CFireStartServiceHwnHttpTask final : public CKemvarAgentTask
{
public:
    explicit CFireStartServiceHwnHttpTask(CKemvarAgent* agent);
};
