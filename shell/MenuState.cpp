/*
 * Derives the menus' check marks and enabled items from the agent's current tasks and broker link,
 * taking window visibility and startup registration from the caller.
 */
#include "shell/MenuState.h"

#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"

namespace
{
// A null task counts as not idle, so its menu item is disabled.
bool IsIdle(const CKemvarAgentTask* task)
{
    return task != nullptr && task->state == 0;
}
}

CMenuState ComputeMenuState(const CKemvarAgent& agent, bool windowVisible, bool startupRegistered)
{
    CMenuState state;
    state.windowVisible = windowVisible;
    state.startupRegistered = startupRegistered;
    state.fetchPositions = IsIdle(agent.treatmentPosTask);
    state.testEcho = agent.mqttService.connected;
    state.testStartService = IsIdle(agent.startServiceTask);
    state.testCallPatient = IsIdle(agent.callPatientTask);
    return state;
}
