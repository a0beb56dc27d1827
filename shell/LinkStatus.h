#pragma once

#include <array>
#include <cstdint>
#include <string>

class CKemvarAgent;

// How one link, or the agent as a whole, is doing.
enum class LinkHealth
{
    Good = 0,     // working
    Degraded = 1, // working with a problem: HWN's registration not confirmed, HWN calls failing,
                  // HWN's certificate expiring within two weeks
    Down = 2,     // not working: the robot's broker unreachable or refusing, HWN's TCP port not open
};

// "all well", "degraded" or "down".
const char* HealthName(LinkHealth health);

// One line of the status strip.
struct LinkReport
{
    LinkHealth health = LinkHealth::Good;
    std::string text; // "RobotMqtt: connected to 127.0.0.1:1883 since 09:41:05"

    bool operator==(const LinkReport& other) const { return health == other.health && text == other.text; }
    bool operator!=(const LinkReport& other) const { return !(*this == other); }
};

// The four links as the window's status strip and the tray icon show them,
// in this order: the robot's broker, the registration with HWN, HWN's TCP
// listener, the calls to HWN.
struct LinkStatus
{
    static constexpr std::size_t kCount = 4;
    enum Index
    {
        kRobot = 0,
        kRegistration = 1,
        kTcp = 2,
        kHttp = 3,
    };
    std::array<LinkReport, kCount> links;

    // The worst health of the four.
    LinkHealth Worst() const;

    bool operator==(const LinkStatus& other) const { return links == other.links; }
    bool operator!=(const LinkStatus& other) const { return !(*this == other); }
};

// The links of `agent` at `nowUnixMs` (which decides whether a moment is
// shown as a time of today or with its date).
LinkStatus ComputeLinkStatus(const CKemvarAgent& agent, std::int64_t nowUnixMs);

// The tray icon's hover text: the overall state, then the four links, one a line.
std::string LinkStatusToolTip(const LinkStatus& status);

// A moment as the strip shows it: "09:41:05" on the day of `nowUnixMs`,
// "2026-12-11 09:41:05" on another day (local time).
std::string MomentText(std::int64_t unixMs, std::int64_t nowUnixMs);

// A peer's text (an error, HWN's result, a position code) as the strip, the
// tray and the alerts show it: on one line, and cut at 160 bytes (at a
// character's boundary) with an ellipsis, however long the peer made it.
std::string ShortenedPeerText(const std::string& text);
