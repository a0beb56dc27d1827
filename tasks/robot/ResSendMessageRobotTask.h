#pragma once

#include <string>

#include "tasks/robot/RobotRequestTask.h"

// Relays a titled message from the robot ("server/sendMessage") to HWN and
// tells the robot how HWN answered.
class CResSendMessageRobotTask final : public CRelayRobotTask<CResSendMessageRobotTask>
{
public:
    explicit CResSendMessageRobotTask(CKemvarAgent* agent);

    std::string title;
    std::string content;

    // Robot parameter, HWN member, and the field that keeps the value. The
    // values go to HWN as the robot sent them, unchecked.
    static constexpr RelayedParameter<CResSendMessageRobotTask> kParameters[] = {
        {"title", "TITLE", &CResSendMessageRobotTask::title},
        {"content", "CONTENT", &CResSendMessageRobotTask::content},
    };
};
