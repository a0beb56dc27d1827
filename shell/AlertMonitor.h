#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class CKemvarAgent;

// What the window warns the operator of, with a tray notification and a line
// in the General list.
enum class AlertKind
{
    RobotLinkLost = 0,     // no broker connection for longer than "alert-sec"
    RegistrationFailing,   // an attempt to register with HWN failed
    RobotMessageDropped,   // messages for the robot held while the broker was away, then dropped
    UnmappedPosition,      // a patient call's position has no "pos-to-poi" entry
    RobotLinkBack,         // the broker connection is back after an alert (General list only)
};

struct Alert
{
    AlertKind kind;
    std::string title; // "Robot link lost"
    std::string text;  // one or two sentences
    bool notify;       // show a tray notification (false: rate-limited, or not worth one)

    // "alert : <title>: <text>", the General list's line.
    std::string LogLine() const;
};

// Watches the agent's facts between two looks and turns what happened into
// alerts. Every event makes an alert (and so a General line); its tray
// notification is rate-limited per kind: after one, the next of the same kind
// waits kNotifyGapMs, and says how many went by meanwhile.
class CAlertMonitor final
{
public:
    static constexpr std::int64_t kNotifyGapMs = 60 * 1000;

    // What happened since the last look, at `nowUnixMs`. `alertSec` is how
    // long the robot link may be down before it is an alert.
    std::vector<Alert> Check(const CKemvarAgent& agent, std::int64_t nowUnixMs, int alertSec);

private:
    Alert Make(AlertKind kind, std::string title, std::string text, std::int64_t now);

    bool m_started = false;
    std::int64_t m_robotDownSince = 0;   // the outage alerted about (its start), 0 = none
    std::int64_t m_registrationResultAt = 0;
    // The held messages dropped for each reason an alert tells of, as last
    // seen, in the order of kDropReasons (AlertMonitor.cpp).
    std::array<std::uint64_t, 4> m_dropped{};
    std::uint64_t m_unmapped = 0;
    struct Limit
    {
        std::int64_t lastNotifiedMs = 0;
        int quietSince = 0; // alerts of this kind since the last notification, not notified
    };
    std::array<Limit, 5> m_limits{};
};
