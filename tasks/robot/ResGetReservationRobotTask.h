#pragma once

#include "core/KemvarAgentTask.h"

class CResGetReservationRobotTask final : public CKemvarAgentTask
{
public:
    explicit CResGetReservationRobotTask(CKemvarAgent* agent);
};
