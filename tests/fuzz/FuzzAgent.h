#pragma once

#include <cstdint>

#include "core/KemvarAgent.h"
#include "tests/support/RecordingHost.h"

// An agent for the fuzz targets: a recording host with settings that keep
// every link on loopback (HWN's HTTPS port refuses connections, so no call
// ever leaves the machine), and a clock that moves only when told.
class CFuzzAgent final
{
public:
    // `brokerPort`: where the robot link connects (0 = a port that refuses).
    explicit CFuzzAgent(int brokerPort);
    ~CFuzzAgent();

    CFuzzAgent(const CFuzzAgent&) = delete;
    CFuzzAgent& operator=(const CFuzzAgent&) = delete;

    // Before each input: forget the log lines, return every task to idle.
    void StartInput();
    void StepClock(std::int64_t ms) { m_now += ms; }
    // One agent tick, then the events that are already waiting.
    void TickOnce();

    CRecordingHost host;
    CKemvarAgent agent;

private:
    std::int64_t m_now = 1000000;
};
