#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/LatencyHistogram.h"
#include "hwn/http/ServerCertificate.h"

// Counters and latencies that tell an operator how the links and tasks are
// doing. Updated on the agent's thread where events already pass, so no locks.
class CAgentStats final
{
public:
    // What one task did, reported by the task where it does it.
    struct Task
    {
        std::uint64_t accepted = 0;          // robot requests, HWN pushes or commands taken on
        std::uint64_t refusedBusy = 0;       // robot requests refused while serving another
        std::uint64_t refusedIncomplete = 0; // robot requests refused: the header did not read
        std::uint64_t relayed = 0;           // notices passed on to the robot
        std::uint64_t timedOut = 0;
        std::uint64_t resetByHttpFailure = 0;
        std::map<std::string, std::uint64_t> answeredByResult; // robot answers: resultCode -> count
        std::int64_t servingSinceUs = 0; // arrival of the robot request being served; 0 = none
    };

    struct Mqtt
    {
        std::string broker; // "host:port" of the last connect
        bool connected = false;
        std::int64_t stateSinceUnixMs = 0;
        std::uint64_t reconnectAttempts = 0;
        std::string lastError;
        std::int64_t lastErrorUnixMs = 0;
        // Why the broker or its TLS handshake refused the agent, until a session
        // is accepted: a short reason ("untrusted", "expired", "wrong host",
        // "bad credentials", ...) and the whole text.
        std::string refusalReason;
        std::string refusal;
        std::uint64_t messagesIn = 0;
        std::uint64_t messagesOut = 0;
        // Messages for the robot held while the link was down, and what became of them.
        std::uint64_t heldNow = 0;
        std::uint64_t held = 0;
        std::uint64_t heldSent = 0;
        std::uint64_t heldDroppedAge = 0;   // older than "hold-sec"
        std::uint64_t heldDroppedCount = 0; // beyond "hold-max"
        std::uint64_t heldDroppedSize = 0;  // beyond the memory all held messages may take
        std::uint64_t heldDroppedOff = 0;   // link down with holding turned off
        std::uint64_t heldDroppedStop = 0;  // still held when the agent stopped
        std::uint64_t HeldDropped() const
        {
            return heldDroppedAge + heldDroppedCount + heldDroppedSize + heldDroppedOff + heldDroppedStop;
        }
    };

    struct Http
    {
        std::uint64_t callsOk = 0;
        std::uint64_t callsFailed = 0;
        std::uint64_t callsEmptyAnswer = 0; // non-2xx statuses arrive as empty answers
        std::uint64_t droppedBeginMarker = 0;
        std::uint64_t refusedAllBusy = 0;
        int inFlight = 0; // posters carrying a call, from hand-over until its completion is handled
        std::string lastError;
        std::int64_t lastErrorUnixMs = 0; // a failed call or an error status
        std::int64_t lastOkUnixMs = 0;    // an answer with a body
        CLatencyHistogram latency;
        // The certificate HWN presented at the last TLS handshake (unknown
        // until the first call; a reused connection keeps it).
        ServerCertificate certificate;
    };

    struct Tcp
    {
        bool listening = false;
        std::uint64_t connectionsAccepted = 0;
        std::uint64_t connectionsClosed = 0;
        std::uint64_t closedForCap = 0;
        std::uint64_t refusedOverMaxConnections = 0; // closed at once: maxConnections already open
        std::uint64_t notAllowed = 0; // closed at once: peer not in allow-from
        std::uint64_t framesIn = 0;
        std::uint64_t framesOut = 0;
    };

    // The message journal, as its writer last reported.
    struct Journal
    {
        bool open = false;
        bool writing = true;
        std::string fault;
        std::uint64_t written = 0;
        std::uint64_t lost = 0;
        std::uint64_t faults = 0;
        std::uint64_t renamedAside = 0;
        std::uint64_t pruned = 0;
    };

    // The registration with HWN (FireStartService): what its last attempt came to.
    struct Registration
    {
        std::uint64_t attempts = 0;
        std::string lastResult; // "" before the first attempt ends
        bool lastFailed = false;
        std::int64_t lastResultUnixMs = 0;
        std::int64_t confirmedUnixMs = 0; // 0 = not confirmed
    };

    // Patient calls relayed with a position that no "pos-to-poi" slot maps.
    struct UnmappedPositions
    {
        std::uint64_t calls = 0;
        std::string lastCode;
        std::int64_t lastUnixMs = 0;
    };

    Mqtt mqtt;
    Http http;
    Tcp tcp;
    Journal journal;
    Registration registration;
    UnmappedPositions unmapped;
    // Robot request received -> its answer published.
    CLatencyHistogram robotRoundTrip;

    Task& TaskCounters(const std::string& taskName) { return m_tasks[taskName]; }
    const std::map<std::string, Task>& Tasks() const { return m_tasks; }

    void SetMqttState(bool connected, const std::string& error = {});
    // Empty texts clear the refusal (the broker accepted the session).
    void SetMqttRefusal(const std::string& reason, const std::string& text);
    void SetRegistrationResult(bool confirmed, const std::string& result);
    void PatientCallUnmapped(const std::string& posCode);

    // Wall-clock milliseconds since 1970, as every *UnixMs field holds.
    static std::int64_t NowUnixMs();

    // The MQTT service received a robot message, before any task sees it.
    void RobotMessageReceived();
    // The MQTT service handed a message for the robot to the broker.
    void RobotMessagePublished();
    // `task` took on the robot request received last.
    void RobotRequestAccepted(Task& task);
    // `task` answered the robot with `resultCode`; `endsServedRequest` when the
    // answer ends the request it took on (a refusal answers another).
    void RobotAnswered(Task& task, int resultCode, bool endsServedRequest);

private:
    std::map<std::string, Task> m_tasks;
    std::int64_t m_lastRequestReceivedUs = 0;
};
