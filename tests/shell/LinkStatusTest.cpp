/*
 * Checks how ComputeLinkStatus turns a CKemvarAgent's state into one LinkReport per link (robot
 * MQTT, HWN registration, HWN TCP, HWN HTTP), each a health and a line of text, and how Worst and
 * LinkStatusToolTip combine them. Each test builds an agent over a CRecordingHost, sets fields of
 * agent.stats and of the agent itself, then recomputes the status against a fixed "now" of noon
 * today, so moments of today show as a bare time. The formats of MomentText and
 * CertificateTimeText are checked along the way.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/KemvarAgent.h"
#include "hwn/http/ServerCertificate.h"
#include "shell/LinkStatus.h"
#include "tests/support/RecordingHost.h"

namespace
{
// A moment today at 09:41:05 local time, and the same time a day earlier.
std::int64_t TodayAt(int hour, int minute, int second)
{
    // Takes today's local date, then overwrites the clock fields; tm_isdst of -1 lets mktime work
    // out daylight saving itself, so the result is that local wall-clock time even on a day the
    // offset changes.
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    // mktime gives seconds since the epoch; times 1000 gives the milliseconds that MomentText and
    // the stats use.
    return static_cast<std::int64_t>(std::mktime(&t)) * 1000;
}
}

TEST(LinkStatus, MomentsOfTodayShowTheTimeOthersTheDateToo)
{
    const std::int64_t now = TodayAt(12, 0, 0);
    // 999 ms past the second still shows 09:41:05, so fractions of a second are dropped, not
    // rounded up.
    EXPECT_EQ(MomentText(TodayAt(9, 41, 5) + 999, now), "09:41:05");
    // Exactly 24 hours earlier falls on another day, so the expected text is built with the same
    // local conversion and the full date format rather than written out.
    const std::int64_t yesterday = TodayAt(9, 41, 5) - 24LL * 3600 * 1000;
    std::time_t seconds = static_cast<std::time_t>(yesterday / 1000);
    std::tm t{};
    localtime_r(&seconds, &t);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &t);
    EXPECT_EQ(MomentText(yesterday, now), expected);
}

// Each link's line and health from the agent's facts, and the worst of them.
TEST(LinkStatus, ReportsEachLinkFromTheAgentsFacts)
{
    CRecordingHost host;
    CKemvarAgent agent(&host);
    const std::int64_t now = TodayAt(12, 0, 0);
    const std::int64_t at = TodayAt(9, 41, 5);
    CAgentStats& stats = agent.stats;

    // A fresh agent, with nothing set by the test; the 3 in "0/3" is never set here, so it comes
    // from the agent itself.
    LinkStatus status = ComputeLinkStatus(agent, now);
    EXPECT_EQ(status.links[LinkStatus::kRobot], (LinkReport{LinkHealth::Down, "RobotMqtt: not connected yet"}));
    EXPECT_EQ(status.links[LinkStatus::kRegistration],
              (LinkReport{LinkHealth::Degraded, "HWN registration: not tried yet"}));
    EXPECT_EQ(status.links[LinkStatus::kTcp], (LinkReport{LinkHealth::Down, "HwnTcp: not listening on port 0"}));
    EXPECT_EQ(status.links[LinkStatus::kHttp],
              (LinkReport{LinkHealth::Good, "HwnHttp: 0/3 calls in flight; no failure"}));
    EXPECT_EQ(status.Worst(), LinkHealth::Down);

    // Everything working.
    stats.mqtt.broker = "127.0.0.1:1883";
    stats.mqtt.connected = true;
    stats.mqtt.stateSinceUnixMs = at;
    agent.serviceStarted = true;
    // The second field is the result text shown in parentheses after the confirmation time.
    stats.registration = {1, "RESULT OK", false, at, at};
    agent.tcpService.port = 55555;
    stats.tcp.listening = true;
    // 3 accepted minus 2 closed gives the "1 connection open" of the expected TCP line.
    stats.tcp.connectionsAccepted = 3;
    stats.tcp.connectionsClosed = 2;
    stats.http.inFlight = 2;
    stats.http.lastOkUnixMs = at;
    status = ComputeLinkStatus(agent, now);
    EXPECT_EQ(status.links[LinkStatus::kRobot],
              (LinkReport{LinkHealth::Good, "RobotMqtt: connected to 127.0.0.1:1883 since 09:41:05"}));
    EXPECT_EQ(status.links[LinkStatus::kRegistration],
              (LinkReport{LinkHealth::Good, "HWN registration: confirmed at 09:41:05 (RESULT OK)"}));
    EXPECT_EQ(status.links[LinkStatus::kTcp],
              (LinkReport{LinkHealth::Good, "HwnTcp: listening on port 55555, 1 connection open"}));
    EXPECT_EQ(status.links[LinkStatus::kHttp],
              (LinkReport{LinkHealth::Good, "HwnHttp: 2/3 calls in flight; no failure"}));
    EXPECT_EQ(status.Worst(), LinkHealth::Good);
    // The tool tip opens with an overall line, "all well" when Worst is Good, then one line per
    // link in the order robot, registration, TCP, HTTP, with no line break after the last.
    EXPECT_EQ(LinkStatusToolTip(status),
              "KemvarAgentApp: all well\n"
              "RobotMqtt: connected to 127.0.0.1:1883 since 09:41:05\n"
              "HWN registration: confirmed at 09:41:05 (RESULT OK)\n"
              "HwnTcp: listening on port 55555, 1 connection open\n"
              "HwnHttp: 2/3 calls in flight; no failure");
    // HWN's confirmation is shown as HWN wrote it, cut like every peer text.
    stats.registration.lastResult = "OK\n" + std::string(2000000, 'x');
    // The line break becomes a space and the text is cut after 160 characters ("OK " plus 157
    // x's), then an ellipsis is added.
    EXPECT_EQ(ComputeLinkStatus(agent, now).links[LinkStatus::kRegistration].text,
              "HWN registration: confirmed at 09:41:05 (OK " + std::string(157, 'x') + "\u2026)");
    stats.registration.lastResult = "RESULT OK";

    // HWN's calls fail: degraded until an answer comes again.
    stats.http.lastError = "Couldn't connect to server";
    // The failure is a second after the last success, so it is the latest outcome and the link
    // turns Degraded.
    stats.http.lastErrorUnixMs = at + 1000;
    status = ComputeLinkStatus(agent, now);
    EXPECT_EQ(status.links[LinkStatus::kHttp],
              (LinkReport{LinkHealth::Degraded,
                          "HwnHttp: 2/3 calls in flight; last call failed 09:41:06: Couldn't connect to server"}));
    EXPECT_EQ(status.Worst(), LinkHealth::Degraded);
    // A success one second after the failure makes the link Good again, while the line keeps the
    // failure as "last failure" instead of "last call failed".
    stats.http.lastOkUnixMs = at + 2000;
    EXPECT_EQ(ComputeLinkStatus(agent, now).links[LinkStatus::kHttp],
              (LinkReport{LinkHealth::Good,
                          "HwnHttp: 2/3 calls in flight; last failure 09:41:06: Couldn't connect to server"}));

    // The registration not confirmed yet: under way, then retrying with its last result.
    agent.serviceStarted = false;
    // With the service not started and no result yet, registration reads as under way; the attempt
    // number comes from the first field.
    stats.registration = {2, "", false, 0, 0};
    EXPECT_EQ(ComputeLinkStatus(agent, now).links[LinkStatus::kRegistration],
              (LinkReport{LinkHealth::Degraded, "HWN registration: in progress (attempt 2)"}));
    // A failed result turns "in progress" into "retrying" with the same attempt count; the time is
    // then pinned to 09:41:05 so the expected text is fixed.
    stats.SetRegistrationResult(false, "HWN did not answer in time");
    stats.registration.lastResultUnixMs = at;
    EXPECT_EQ(ComputeLinkStatus(agent, now).links[LinkStatus::kRegistration],
              (LinkReport{LinkHealth::Degraded,
                          "HWN registration: retrying (attempt 2); last result 09:41:05: HWN did not answer in time"}));

    // The broker goes away; a long error text is cut, and on one line.
    stats.mqtt.connected = false;
    // at + 5000 shows as 09:41:10, for the disconnection and the error alike.
    stats.mqtt.stateSinceUnixMs = at + 5000;
    stats.mqtt.lastError = "Connection refused\n" + std::string(300, 'x');
    stats.mqtt.lastErrorUnixMs = at + 5000;
    status = ComputeLinkStatus(agent, now);
    const LinkReport& robot = status.links[LinkStatus::kRobot];
    EXPECT_EQ(robot.health, LinkHealth::Down);
    // rfind from position 0 matches only at the start, so this is a prefix check; the error's line
    // break has become a space and the 300 x's are cut short.
    EXPECT_EQ(robot.text.rfind("RobotMqtt: disconnected from 127.0.0.1:1883 since 09:41:10; last error 09:41:10: "
                               "Connection refused xxx",
                               0),
              0u)
        << robot.text;
    EXPECT_LT(robot.text.size(), 300u);
    EXPECT_EQ(robot.text.find('\n'), std::string::npos);
    EXPECT_EQ(status.Worst(), LinkHealth::Down);

    stats.tcp.listening = false;
    // The configured port stays in the line when the service is not listening.
    EXPECT_EQ(ComputeLinkStatus(agent, now).links[LinkStatus::kTcp],
              (LinkReport{LinkHealth::Down, "HwnTcp: not listening on port 55555"}));
}

// A broker that refuses the agent, and HWN's certificate: the hover text of
// old named both, and the strip does too.
TEST(LinkStatus, RefusalAndCertificate)
{
    CRecordingHost host;
    CKemvarAgent agent(&host);
    const std::int64_t now = TodayAt(12, 0, 0);
    const std::int64_t at = TodayAt(9, 41, 5);
    CAgentStats& stats = agent.stats;
    stats.mqtt.broker = "10.0.0.9:8883 (TLS)";
    stats.mqtt.connected = false;
    stats.mqtt.stateSinceUnixMs = at;
    stats.mqtt.refusalReason = "bad credentials";
    stats.mqtt.lastError = "the broker refused the user name or password";
    stats.mqtt.lastErrorUnixMs = at;
    // A refusal reason puts "refused (reason) by" in place of "disconnected from", and the broker
    // text is shown as stored, its TLS note included.
    EXPECT_EQ(ComputeLinkStatus(agent, now).links[LinkStatus::kRobot],
              (LinkReport{LinkHealth::Down, "RobotMqtt: refused (bad credentials) by 10.0.0.9:8883 (TLS) since 09:41:05; "
                                            "last error 09:41:05: the broker refused the user name or password"}));

    struct Case
    {
        const char* reason;
        std::int64_t daysLeft;
        const char* ending; // of the HwnHttp line
        LinkHealth health;
    };
    // 200 days left is Good and names the end date; 5 days, within two weeks, is Degraded with a
    // countdown; -3 days is Degraded and marked EXPIRED.
    const Case cases[] = {
        {"far off", 200, "; certificate until ", LinkHealth::Good},
        {"within two weeks", 5, " (in 5 days)", LinkHealth::Degraded},
        {"expired", -3, "; certificate EXPIRED ", LinkHealth::Degraded},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        // The extra hour keeps the expiry off a whole-day boundary, so the days counted stay
        // c.daysLeft while the test runs.
        stats.http.certificate.notAfterUnix = now / 1000 + c.daysLeft * 86400 + 3600;
        const LinkReport http = ComputeLinkStatus(agent, now).links[LinkStatus::kHttp];
        EXPECT_EQ(http.health, c.health);
        // The first ten characters of CertificateTimeText are taken as the date, which every
        // case's line must contain.
        const std::string date = CertificateTimeText(stats.http.certificate.notAfterUnix).substr(0, 10);
        EXPECT_NE(http.text.find(c.ending), std::string::npos) << http.text;
        EXPECT_NE(http.text.find(date), std::string::npos) << http.text;
        // The certificate part is appended to the usual HTTP line after "; certificate ".
        EXPECT_EQ(http.text.rfind("HwnHttp: 0/3 calls in flight; no failure; certificate ", 0), 0u) << http.text;
    }
}
