#pragma once

#include <cstdint>
#include <string>

// One entry of the message journal: a message that crossed a link, or an event
// that explains what happened to messages (a link going down, a held message,
// a task's timeout). Empty texts are stored as NULL.
struct JournalRecord
{
    std::int64_t id = 0;     // row id, set when read back
    std::int64_t timeUs = 0; // wall clock, microseconds since the Unix epoch
    std::string link;        // "robot", "hwn-http", "hwn-tcp" or "agent"
    std::string direction;   // "in", "out" or "event"
    std::string kind;        // "request", "answer", "notice", "frame", "reply", "failure", "held", ...
    std::string name;        // the robot topic, the HWN API name or the task
    std::string correlationId;
    std::string traceId;
    std::string patientId;
    std::string result;     // the robot's resultCode, HWN's RESULT or the HTTP status
    double durationMs = -1; // < 0: none
    std::string peer;       // HWN's TCP address
    std::string payload;    // the message text, or what the event says
};

// The values of the "link" column.
inline const char* const kJournalLinkRobot = "robot";
inline const char* const kJournalLinkHttp = "hwn-http";
inline const char* const kJournalLinkTcp = "hwn-tcp";
inline const char* const kJournalLinkAgent = "agent";

// The values of the "direction" column.
inline const char* const kJournalIn = "in";
inline const char* const kJournalOut = "out";
inline const char* const kJournalEvent = "event";
