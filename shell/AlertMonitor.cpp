/*
 * Compares the agent's stats with what the previous call saw and turns each difference into an
 * Alert. The differences are a robot link outage longer than alertSec and its end, a newly
 * recorded failed registration, growth in the dropped-message counters, and new unmapped patient
 * calls. The first Check only records baselines for the counters, so events counted before it make
 * no alert. Every alert passes through Make, which keeps one Limit per AlertKind and decides
 * whether the alert gets a tray notification.
 */
#include "shell/AlertMonitor.h"

#include <algorithm>

#include "core/KemvarAgent.h"
#include "shell/LinkStatus.h"

namespace
{
// Whole seconds, truncated: 2999 ms gives "1 s".
std::string Seconds(std::int64_t ms)
{
    return std::to_string(ms / 1000) + " s";
}

// Why the robot link dropped a held message, as the alert says it (those
// still held when the agent stops are not news).
struct DropReason
{
    // A pointer to one counter member, so one loop can read every reason's counter from any Mqtt
    // value.
    std::uint64_t CAgentStats::Mqtt::*counter;
    const char* why;
};
constexpr DropReason kDropReasons[] = {
    {&CAgentStats::Mqtt::heldDroppedAge, "held longer than hold-sec"},
    {&CAgentStats::Mqtt::heldDroppedCount, "beyond hold-max"},
    {&CAgentStats::Mqtt::heldDroppedSize, "beyond the memory held messages may take"},
    {&CAgentStats::Mqtt::heldDroppedOff, "with the broker away and holding off"},
};
}

std::string Alert::LogLine() const
{
    return "alert : " + title + ": " + text;
}

Alert CAlertMonitor::Make(AlertKind kind, std::string title, std::string text, std::int64_t now)
{
    Alert alert{kind, std::move(title), std::move(text), false};
    // The end of an outage never notifies and leaves the rate limits untouched.
    if (kind == AlertKind::RobotLinkBack)
        return alert;
    Limit& limit = m_limits[static_cast<std::size_t>(kind)];
    // A lastNotifiedMs of 0 means none yet. With the last notification at 100000 and now at
    // 130000, the 30000 ms gap is under kNotifyGapMs, so this alert is only counted.
    if (limit.lastNotifiedMs != 0 && now - limit.lastNotifiedMs < kNotifyGapMs)
    {
        ++limit.quietSince;
        return alert;
    }
    alert.notify = true;
    if (limit.quietSince > 0)
        alert.text += " (" + std::to_string(limit.quietSince) + " more since " +
                      MomentText(limit.lastNotifiedMs, now) + " in the General list)";
    limit.lastNotifiedMs = now;
    limit.quietSince = 0;
    return alert;
}

std::vector<Alert> CAlertMonitor::Check(const CKemvarAgent& agent, std::int64_t now, int alertSec)
{
    const CAgentStats& stats = agent.stats;
    std::vector<Alert> alerts;
    if (!m_started)
    {
        // Counted before the window watched belong to nobody's alert.
        m_started = true;
        m_registrationResultAt = stats.registration.lastResultUnixMs;
        for (std::size_t i = 0; i < m_dropped.size(); ++i)
            m_dropped[i] = stats.mqtt.*kDropReasons[i].counter;
        m_unmapped = stats.unmapped.calls;
    }

    // The robot link: once per outage, when it has lasted longer than alertSec.
    const CAgentStats::Mqtt& mqtt = stats.mqtt;
    if (!mqtt.connected && !mqtt.broker.empty())
    {
        const std::int64_t since = mqtt.stateSinceUnixMs;
        // A new outage brings a new stateSinceUnixMs, so comparing it with the outage already
        // alerted about gives one alert per outage. With alertSec 10, the alert comes once the
        // link has been down for more than 10000 ms.
        if (m_robotDownSince != since && now - since > std::int64_t(alertSec) * 1000)
        {
            m_robotDownSince = since;
            std::string text = "No connection to the broker at " + mqtt.broker + " for " + Seconds(now - since) + ".";
            if (!mqtt.lastError.empty())
                text += " Last error: " + ShortenedPeerText(mqtt.lastError) + ".";
            alerts.push_back(Make(AlertKind::RobotLinkLost, "Robot link lost", text, now));
        }
    }
    else if (mqtt.connected && m_robotDownSince != 0)
    {
        // The outage's length runs from its start to the moment the connected state began, not to
        // now.
        alerts.push_back(Make(AlertKind::RobotLinkBack, "Robot link back",
                              "Connected to " + mqtt.broker + " again after " +
                                  Seconds(mqtt.stateSinceUnixMs - m_robotDownSince) + ".",
                              now));
        m_robotDownSince = 0;
    }

    // Each failed attempt to register.
    const CAgentStats::Registration& registration = stats.registration;
    // Any new result is seen once; a success only moves the marker.
    if (registration.lastResultUnixMs != m_registrationResultAt)
    {
        m_registrationResultAt = registration.lastResultUnixMs;
        // Failures after the service has started make no alert.
        if (registration.lastFailed && !agent.serviceStarted)
            alerts.push_back(Make(AlertKind::RegistrationFailing, "HWN registration failing",
                                  "Attempt " + std::to_string(registration.attempts) + " failed: " +
                                      ShortenedPeerText(registration.lastResult) + ". The agent tries again.",
                                  now));
    }

    // Messages for the robot that the robot link held while the broker was
    // away and had to drop.
    static_assert(std::size(kDropReasons) == std::tuple_size_v<decltype(m_dropped)>);
    std::uint64_t total = 0;
    std::string reasons;
    for (std::size_t i = 0; i < m_dropped.size(); ++i)
    {
        const std::uint64_t counted = mqtt.*kDropReasons[i].counter;
        // A counter below the value last seen, as after a reset, gives 0 and becomes the new
        // baseline: last seen 5, now 3, dropped 0, next baseline 3.
        const std::uint64_t dropped = counted - std::min(m_dropped[i], counted);
        m_dropped[i] = counted;
        if (dropped == 0)
            continue;
        total += dropped;
        reasons += (reasons.empty() ? "" : ", ") + std::to_string(dropped) + " " + kDropReasons[i].why;
    }
    if (total > 0)
    {
        alerts.push_back(Make(AlertKind::RobotMessageDropped, "Robot message dropped",
                              std::to_string(total) + (total == 1 ? " message" : " messages") +
                                  " for the robot dropped (" + reasons + ").",
                              now));
    }

    // Only an increase makes an alert; the text names just the last code, with the count when
    // several calls came in.
    if (stats.unmapped.calls > m_unmapped)
    {
        const std::uint64_t count = stats.unmapped.calls - m_unmapped;
        m_unmapped = stats.unmapped.calls;
        std::string text = "POS_CD \"" + ShortenedPeerText(stats.unmapped.lastCode) +
                           "\" has no pos-to-poi entry; the robot got the code unchanged.";
        if (count > 1)
            text = std::to_string(count) + " patient calls; the last one's " + text;
        alerts.push_back(Make(AlertKind::UnmappedPosition, "Patient call with an unmapped position", text, now));
    }
    return alerts;
}
