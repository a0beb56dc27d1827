/*
 * Drives CAlertMonitor::Check against a CKemvarAgent whose stats the tests set by hand, and
 * compares the returned alerts as text lines. Time is never waited out: each look passes an
 * explicit Unix-millisecond instant, so alert-sec thresholds, one alert per outage and the tray's
 * rate limit are checked exactly. The monitor keeps state between calls, so the order of the looks
 * inside a test matters: counters are reported as the rise since the previous look, and tray
 * notifications depend on when the last one of the same kind went out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KemvarAgent.h"
#include "shell/AlertMonitor.h"
#include "tests/support/RecordingHost.h"

namespace
{
// Fixed base instant in Unix milliseconds; every time in these tests is an offset from it, so only
// the differences matter.
constexpr std::int64_t kStart = 1797093055000LL;

// Turns alerts into comparable strings: the log line, prefixed by "[tray] " when the alert also
// raises a tray notification, so one comparison checks both the text and whether the tray is told.
std::vector<std::string> Lines(const std::vector<Alert>& alerts)
{
    std::vector<std::string> lines;
    for (const Alert& alert : alerts)
        lines.push_back(std::string(alert.notify ? "[tray] " : "") + alert.LogLine());
    return lines;
}

class AlertMonitorTest : public ::testing::Test
{
protected:
    // The default alert-sec of 10 s is the threshold the outage numbers below are built around.
    std::vector<std::string> LookAt(std::int64_t atMs, int alertSec = 10)
    {
        return Lines(monitor.Check(agent, atMs, alertSec));
    }

    CRecordingHost host;
    CKemvarAgent agent{&host};
    CAgentStats& stats = agent.stats;
    // One monitor per test; it remembers the alerted outage and the last notification of each
    // kind, so later looks depend on earlier ones.
    CAlertMonitor monitor;
};
}

// Once per outage, only after alert-sec, with the address and the error; the
// end of an alerted outage goes to the General list without a notification.
TEST_F(AlertMonitorTest, RobotLinkLostLongerThanAlertSec)
{
    stats.mqtt.broker = "127.0.0.1:1883";
    stats.mqtt.connected = true;
    stats.mqtt.stateSinceUnixMs = kStart;
    // A link that is up raises nothing.
    EXPECT_TRUE(LookAt(kStart).empty());

    stats.mqtt.connected = false;
    stats.mqtt.stateSinceUnixMs = kStart + 1000;
    stats.mqtt.lastError = "connection lost";
    // The outage began at +1000, so at +11000 it has lasted exactly 10000 ms, equal to alert-sec:
    // the threshold is strict.
    EXPECT_TRUE(LookAt(kStart + 11000).empty()) << "exactly alert-sec is not longer than it";
    // At +11001 the outage is 10001 ms old; it is shown as 10 s, whole seconds rounded down, with
    // the last error appended.
    EXPECT_EQ(LookAt(kStart + 11001),
              (std::vector<std::string>{"[tray] alert : Robot link lost: No connection to the broker at "
                                        "127.0.0.1:1883 for 10 s. Last error: connection lost."}));
    EXPECT_TRUE(LookAt(kStart + 60000).empty()) << "one alert per outage";

    stats.mqtt.connected = true;
    stats.mqtt.stateSinceUnixMs = kStart + 61000;
    // The outage ran from +1000 to +61000, hence "after 60 s"; its end goes to the list only, with
    // no tray prefix.
    EXPECT_EQ(LookAt(kStart + 61000),
              (std::vector<std::string>{"alert : Robot link back: Connected to 127.0.0.1:1883 again after 60 s."}));

    // A short outage is no alert, and neither is its end.
    stats.mqtt.connected = false;
    stats.mqtt.stateSinceUnixMs = kStart + 70000;
    // Only 2000 ms down against alert-sec 10: nothing to report.
    EXPECT_TRUE(LookAt(kStart + 72000).empty());
    stats.mqtt.connected = true;
    stats.mqtt.stateSinceUnixMs = kStart + 73000;
    EXPECT_TRUE(LookAt(kStart + 73000).empty());

    // The next long outage alerts again (a minute after the last notification of its kind).
    stats.mqtt.connected = false;
    stats.mqtt.stateSinceUnixMs = kStart + 80000;
    stats.mqtt.lastError.clear();
    // With alert-sec 2 the 3000 ms outage qualifies, and the last link notification was at +11001,
    // over a minute before; the cleared lastError drops the "Last error" sentence.
    EXPECT_EQ(LookAt(kStart + 83000, 2),
              (std::vector<std::string>{"[tray] alert : Robot link lost: No connection to the broker at "
                                        "127.0.0.1:1883 for 3 s."}));
}

TEST_F(AlertMonitorTest, BrokerDownFromTheStartIsALostLink)
{
    EXPECT_TRUE(LookAt(kStart + 60000).empty()) << "before the first connect there is no link to lose";
    stats.SetMqttState(false, "Connection refused");
    stats.mqtt.broker = "10.0.0.9:1883";
    stats.mqtt.stateSinceUnixMs = kStart;
    // Alert-sec 0 lets any downtime count; 10500 ms down shows as 10 s.
    const std::vector<std::string> lines = LookAt(kStart + 10500, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[tray] alert : Robot link lost: No connection to the broker at 10.0.0.9:1883 for 10 s. "
                        "Last error: Connection refused.");
}

// Every failed attempt is an alert in the General list; the tray hears of one
// a minute at most, and then of those in between.
TEST_F(AlertMonitorTest, RegistrationFailuresAreRateLimitedInTheTray)
{
    // Mimics one failed registration attempt: bumps the attempt count and records reason, failure
    // flag and time.
    const auto fail = [&](std::int64_t at, const std::string& why) {
        ++stats.registration.attempts;
        stats.registration.lastResult = why;
        stats.registration.lastFailed = true;
        stats.registration.lastResultUnixMs = at;
    };
    EXPECT_TRUE(LookAt(kStart - 1000).empty());
    fail(kStart, "HWN did not answer in time");
    // The first failure goes to the tray as well as the list.
    EXPECT_EQ(LookAt(kStart), (std::vector<std::string>{"[tray] alert : HWN registration failing: Attempt 1 failed: "
                                                         "HWN did not answer in time. The agent tries again."}));
    EXPECT_TRUE(LookAt(kStart + 1000).empty()) << "nothing new";
    fail(kStart + 30000, "the call to HWN failed: Couldn't connect to server");
    // Only 30 s after the tray was told, so this attempt stays in the list.
    EXPECT_EQ(LookAt(kStart + 30000),
              (std::vector<std::string>{"alert : HWN registration failing: Attempt 2 failed: the call to HWN failed: "
                                        "Couldn't connect to server. The agent tries again."}));
    fail(kStart + 59000, "HWN did not answer in time");
    // At +59000 the minute since the tray notice has not passed: still an alert, but for the list
    // only.
    EXPECT_FALSE(LookAt(kStart + 59000).empty());
    fail(kStart + 61000, "HWN did not answer in time");
    const std::vector<std::string> lines = LookAt(kStart + 61000);
    ASSERT_EQ(lines.size(), 1u);
    // At +61000 the minute is over; the tray line adds the two attempts listed in between (2 and
    // 3), and rfind at position 0 checks only the prefix since a time text follows.
    EXPECT_EQ(lines[0].rfind("[tray] alert : HWN registration failing: Attempt 4 failed: HWN did not answer in time. "
                             "The agent tries again. (2 more since ",
                             0),
              0u)
        << lines[0];

    // A confirmed registration is no failure.
    stats.SetRegistrationResult(true, "RESULT OK");
    agent.serviceStarted = true;
    // Success with the service started leaves no failure to report, however late the look.
    EXPECT_TRUE(LookAt(kStart + 200000).empty());
}

TEST_F(AlertMonitorTest, DroppedRobotMessagesAndUnmappedPositions)
{
    stats.mqtt.heldDroppedAge = 1;
    // Counted before the first look: not this window's to report.
    EXPECT_TRUE(LookAt(kStart).empty());

    stats.mqtt.heldDroppedAge = 2;
    // The counter rose from 1 to 2 since the first look: one message, and the first of its kind,
    // so the tray hears of it.
    EXPECT_EQ(LookAt(kStart + 1000), (std::vector<std::string>{"[tray] alert : Robot message dropped: 1 message for the "
                                                                "robot dropped (1 held longer than hold-sec)."}));
    stats.mqtt.heldDroppedCount = 3;
    stats.mqtt.heldDroppedOff = 1;
    stats.mqtt.heldDroppedStop = 5; // still held when the agent stops: no news for the operator
    // 3 plus 1 new drops give 4 in total; messages dropped on stop are left out of the sum; the
    // tray was told a second ago, so list only.
    EXPECT_EQ(LookAt(kStart + 2000),
              (std::vector<std::string>{"alert : Robot message dropped: 4 messages for the robot dropped (3 beyond "
                                        "hold-max, 1 with the broker away and holding off)."}));
    // No counter moved: nothing.
    EXPECT_TRUE(LookAt(kStart + 3000).empty());

    stats.PatientCallUnmapped("진료실09");
    // Unmapped positions are their own kind, so the dropped-message notice at +1000 does not hold
    // this one back from the tray.
    EXPECT_EQ(LookAt(kStart + 3500),
              (std::vector<std::string>{"[tray] alert : Patient call with an unmapped position: POS_CD \"진료실09\" has "
                                        "no pos-to-poi entry; the robot got the code unchanged."}));
    stats.PatientCallUnmapped("X");
    stats.PatientCallUnmapped("Y");
    // Two calls since the last look are summed, and only the last one's code is named.
    EXPECT_EQ(LookAt(kStart + 4000),
              (std::vector<std::string>{"alert : Patient call with an unmapped position: 2 patient calls; the last "
                                        "one's POS_CD \"Y\" has no pos-to-poi entry; the robot got the code unchanged."}));

    // A code of megabytes from HWN is cut like every peer text, in the list and in the tray.
    stats.PatientCallUnmapped(std::string(3000000, 'P'));
    // +70000 is over a minute after the last tray notice of this kind, so the cut line reaches the
    // tray too.
    const std::vector<std::string> cut = LookAt(kStart + 70000);
    const std::string expected = "[tray] alert : Patient call with an unmapped position: POS_CD \"" +
                                 std::string(160, 'P') + "\u2026\" has no pos-to-poi entry;";
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].substr(0, expected.size()), expected);
    // The 3000000-character code is shown as 160 characters and an ellipsis, keeping the whole
    // line under 400.
    EXPECT_LT(cut[0].size(), 400u);
}
