#include "tasks/robot/ResGetReservationRobotTask.h"

CResGetReservationRobotTask::CResGetReservationRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResGetReservation")
{
}
