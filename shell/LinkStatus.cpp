/*
 * Turns the agent's counters and flags into four link reports, for the robot broker, the HWN
 * registration, the TCP listener and the HTTP calls, each with a health and a one-line text. It
 * also formats moments and peer texts for them. ComputeLinkStatus reads agent.stats on each call
 * and fills the fixed array slots by LinkStatus::Index. Worst takes the maximum, relying on the
 * enum rising from Good through Degraded to Down.
 */
#include "shell/LinkStatus.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/KemvarAgent.h"
#include "core/TextEncoding.h"
#include "core/Version.h"
#include "hwn/http/ServerCertificate.h"

namespace
{
// Error texts (curl's, the library's) can run long; the strip shows this much.
constexpr std::size_t kMaxErrorBytes = 160;

std::tm LocalCalendar(std::int64_t unixMs)
{
    // This is floor division for times before the epoch: -1 ms gives (-1-999)/1000 = -1 s, not 0.
    const std::time_t seconds = static_cast<std::time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
    std::tm t{};
    localtime_r(&seconds, &t);
    return t;
}

LinkReport RobotReport(const CAgentStats::Mqtt& mqtt, std::int64_t now)
{
    // An empty broker gives Down with "not connected yet" rather than a disconnected text.
    if (mqtt.broker.empty())
        return {LinkHealth::Down, "RobotMqtt: not connected yet"};
    if (mqtt.connected)
        return {LinkHealth::Good,
                "RobotMqtt: connected to " + mqtt.broker + " since " + MomentText(mqtt.stateSinceUnixMs, now)};
    // A broker that answers but refuses the agent (certificate, account) says why.
    std::string text =
        mqtt.refusalReason.empty()
            ? "RobotMqtt: disconnected from " + mqtt.broker + " since " + MomentText(mqtt.stateSinceUnixMs, now)
            : "RobotMqtt: refused (" + mqtt.refusalReason + ") by " + mqtt.broker + " since " +
                  MomentText(mqtt.stateSinceUnixMs, now);
    // The last error is only appended on this Down path; a connected report never shows it.
    if (!mqtt.lastError.empty())
        text += "; last error " + MomentText(mqtt.lastErrorUnixMs, now) + ": " + ShortenedPeerText(mqtt.lastError);
    return {LinkHealth::Down, text};
}

LinkReport RegistrationReport(const CKemvarAgent& agent, const CAgentStats::Registration& registration,
                              std::int64_t now)
{
    // A started service counts as confirmed even when confirmedUnixMs is 0, in which case the time
    // and result are left out.
    if (agent.serviceStarted)
    {
        std::string text = "HWN registration: confirmed";
        if (registration.confirmedUnixMs != 0)
            text += " at " + MomentText(registration.confirmedUnixMs, now) + " (" +
                    ShortenedPeerText(registration.lastResult) + ")";
        return {LinkHealth::Good, text};
    }
    // Until confirmation, every case here is Degraded, never Down.
    if (registration.attempts == 0)
        return {LinkHealth::Degraded, "HWN registration: not tried yet"};
    const std::string attempt = "attempt " + std::to_string(registration.attempts);
    if (registration.lastResult.empty())
        return {LinkHealth::Degraded, "HWN registration: in progress (" + attempt + ")"};
    return {LinkHealth::Degraded, "HWN registration: retrying (" + attempt + "); last result " +
                                      MomentText(registration.lastResultUnixMs, now) + ": " +
                                      ShortenedPeerText(registration.lastResult)};
}

LinkReport TcpReport(const CKemvarAgent& agent, const CAgentStats::Tcp& tcp)
{
    const std::string port = std::to_string(agent.tcpService.port);
    if (!tcp.listening)
        return {LinkHealth::Down, "HwnTcp: not listening on port " + port};
    // Closed is clamped to accepted, so the unsigned subtraction cannot wrap: 5 accepted and 7
    // closed gives 0 open.
    const std::uint64_t open = tcp.connectionsAccepted - std::min(tcp.connectionsClosed, tcp.connectionsAccepted);
    return {LinkHealth::Good, "HwnTcp: listening on port " + port + ", " + std::to_string(open) +
                                  (open == 1 ? " connection open" : " connections open")};
}

LinkReport HttpReport(const CAgentStats::Http& http, std::int64_t now)
{
    std::string text = "HwnHttp: " + std::to_string(http.inFlight) + "/" +
                       std::to_string(CHwnHttpService::kPosterCount) + " calls in flight";
    // Degraded while the last call that ended failed; an answer since clears it.
    const bool failing = http.lastErrorUnixMs != 0 && http.lastErrorUnixMs >= http.lastOkUnixMs;
    if (http.lastErrorUnixMs == 0)
        text += "; no failure";
    else
        text += (failing ? "; last call failed " : "; last failure ") + MomentText(http.lastErrorUnixMs, now) + ": " +
                ShortenedPeerText(http.lastError);
    // HWN's certificate, once a call has seen it: degraded from the warning time on.
    bool certificateDue = false;
    if (http.certificate.Known())
    {
        // The first ten characters of the certificate's time text are shown as its date.
        const std::string date = CertificateTimeText(http.certificate.notAfterUnix).substr(0, 10);
        // now is in milliseconds while the days are worked out from seconds, hence now / 1000.
        const std::int64_t daysLeft = CertificateDaysLeft(http.certificate, now / 1000);
        // A negative daysLeft is also below the warning, so an expired certificate is Degraded
        // too.
        certificateDue = daysLeft < kCertificateWarningDays;
        if (daysLeft < 0)
            text += "; certificate EXPIRED " + date;
        else if (certificateDue)
            text += "; certificate expires " + date + " (in " + std::to_string(daysLeft) + " days)";
        else
            text += "; certificate until " + date;
    }
    return {failing || certificateDue ? LinkHealth::Degraded : LinkHealth::Good, text};
}
}

const char* HealthName(LinkHealth health)
{
    switch (health)
    {
    case LinkHealth::Good:
        return "all well";
    case LinkHealth::Degraded:
        return "degraded";
    case LinkHealth::Down:
        return "down";
    }
    // This is only reached for a value outside the three enumerators.
    return "";
}

LinkHealth LinkStatus::Worst() const
{
    // For example, Good, Down and Degraded give Down.
    LinkHealth worst = LinkHealth::Good;
    for (const LinkReport& link : links)
        worst = std::max(worst, link.health);
    return worst;
}

LinkStatus ComputeLinkStatus(const CKemvarAgent& agent, std::int64_t nowUnixMs)
{
    const CAgentStats& stats = agent.stats;
    LinkStatus status;
    status.links[LinkStatus::kRobot] = RobotReport(stats.mqtt, nowUnixMs);
    status.links[LinkStatus::kRegistration] = RegistrationReport(agent, stats.registration, nowUnixMs);
    status.links[LinkStatus::kTcp] = TcpReport(agent, stats.tcp);
    status.links[LinkStatus::kHttp] = HttpReport(stats.http, nowUnixMs);
    return status;
}

std::string LinkStatusToolTip(const LinkStatus& status)
{
    std::string text = std::string(KEMVAR_AGENT_APP_NAME) + ": " + HealthName(status.Worst());
    for (const LinkReport& link : status.links)
        text += "\n" + link.text;
    return text;
}

std::string MomentText(std::int64_t unixMs, std::int64_t nowUnixMs)
{
    const std::tm at = LocalCalendar(unixMs);
    const std::tm now = LocalCalendar(nowUnixMs);
    char text[64];
    // A day matches by year and day of the year, so 23:59 yesterday is shown with its date.
    if (at.tm_year == now.tm_year && at.tm_yday == now.tm_yday)
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", at.tm_hour, at.tm_min, at.tm_sec);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                      at.tm_hour, at.tm_min, at.tm_sec);
    return text;
}

std::string ShortenedPeerText(const std::string& text)
{
    // Four bytes past the limit are kept so that Utf8CutLength sees the whole character crossing
    // byte 160.
    std::string oneLine = text.substr(0, kMaxErrorBytes + 4); // a character may straddle the cut
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    std::replace(oneLine.begin(), oneLine.end(), '\r', ' ');
    // The limit is tested on the original size; line breaks have already been turned into spaces
    // either way.
    if (text.size() <= kMaxErrorBytes)
        return oneLine;
    return oneLine.substr(0, Utf8CutLength(oneLine, kMaxErrorBytes)) + "\u2026";
}
