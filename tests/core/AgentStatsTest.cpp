#include <gtest/gtest.h>

#include "core/AgentStats.h"
#include "core/JsonText.h"

namespace
{
Json::Value Parse(const char* text)
{
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value));
    return value;
}
}

TEST(LatencyHistogram, QuantilesFallInsideTheirBuckets)
{
    CLatencyHistogram histogram;
    EXPECT_EQ(histogram.Quantile(0.5), 0);
    for (int i = 0; i < 90; ++i)
        histogram.Add(0.4); // bucket (0.25, 0.5]
    for (int i = 0; i < 10; ++i)
        histogram.Add(30); // bucket (25, 50]
    EXPECT_EQ(histogram.Count(), 100u);
    EXPECT_GT(histogram.Quantile(0.5), 0.25);
    EXPECT_LE(histogram.Quantile(0.5), 0.5);
    EXPECT_GT(histogram.Quantile(0.99), 25);
    EXPECT_LE(histogram.Quantile(0.99), 30); // never above the largest observation
    EXPECT_EQ(histogram.CumulativeCount(1), 90u);
    EXPECT_EQ(histogram.CumulativeCount(CLatencyHistogram::kBoundsMs.size()), 100u);
}

TEST(AgentStats, CountsAcceptedRefusedAndAnsweredRequestsPerTask)
{
    CAgentStats stats;
    stats.TaskCounters("ResCheckPatient");
    const Json::Value request = Parse(R"({"id":"request/checkPatient","timestamp":"t","correlationId":7})");

    // Accepted, then answered later with its correlation id.
    stats.BeginRobotRequest("server/checkPatient", request, true);
    stats.EndRobotRequest();
    stats.RobotMessagePublished("client/checkPatient", Parse(R"({"correlationId":"7","resultCode":"0"})"));

    // Arrives while the task is busy: refused.
    stats.BeginRobotRequest("server/checkPatient", request, false);
    stats.RobotMessagePublished("client/checkPatient", Parse(R"({"resultCode":"-2"})"));
    stats.EndRobotRequest();

    // Incomplete header while idle: refused too, for another reason.
    stats.BeginRobotRequest("server/checkPatient", Parse("{}"), true);
    stats.RobotMessagePublished("client/checkPatient", Parse(R"({"resultCode":"-2"})"));
    stats.EndRobotRequest();

    const CAgentStats::Task& task = stats.Tasks().at("ResCheckPatient");
    EXPECT_EQ(task.accepted, 1u);
    EXPECT_EQ(task.refusedBusy, 1u);
    EXPECT_EQ(task.refusedIncomplete, 1u);
    EXPECT_EQ(task.answeredByResult.at("0"), 1u);
    EXPECT_EQ(task.answeredByResult.at("-2"), 2u);
    EXPECT_EQ(stats.robotRoundTrip.Count(), 1u);
    EXPECT_EQ(stats.mqtt.messagesIn, 3u);
    EXPECT_EQ(stats.mqtt.messagesOut, 3u);
}

TEST(AgentStats, NoticesAndUnmatchedAnswersAddNoRoundTrip)
{
    CAgentStats stats;
    stats.RobotMessagePublished("client/callPatientForTreatment", Parse(R"({"id":"notice/x"})"));
    stats.RobotMessagePublished("client/echoMessage", Parse(R"({"correlationId":"never asked","resultCode":"0"})"));
    EXPECT_EQ(stats.robotRoundTrip.Count(), 0u);
    EXPECT_EQ(CAgentStats::TaskNameForApi("echoMessage"), "ResEchoMessage");
}

// The facts the window's status strip and alerts read.
TEST(AgentStats, LinkFactsCarryWhenTheyHappened)
{
    CAgentStats stats;
    const std::int64_t before = CAgentStats::NowUnixMs();
    stats.SetMqttState(false, "Connection refused");
    EXPECT_EQ(stats.mqtt.lastError, "Connection refused");
    EXPECT_GE(stats.mqtt.lastErrorUnixMs, before);
    const std::int64_t errorAt = stats.mqtt.lastErrorUnixMs;
    stats.SetMqttState(true);
    EXPECT_EQ(stats.mqtt.lastError, "Connection refused") << "the last error stays for the strip";
    EXPECT_EQ(stats.mqtt.lastErrorUnixMs, errorAt);

    stats.SetRegistrationResult(false, "HWN did not answer in time");
    EXPECT_TRUE(stats.registration.lastFailed);
    EXPECT_EQ(stats.registration.confirmedUnixMs, 0);
    stats.SetRegistrationResult(true, "RESULT OK");
    EXPECT_FALSE(stats.registration.lastFailed);
    EXPECT_EQ(stats.registration.confirmedUnixMs, stats.registration.lastResultUnixMs);
    EXPECT_EQ(stats.registration.lastResult, "RESULT OK");

    stats.RobotMessageDropped("held too long");
    stats.RobotMessageDropped("journal full");
    EXPECT_EQ(stats.dropped.robotMessages, 2u);
    EXPECT_EQ(stats.dropped.lastReason, "journal full");
    EXPECT_GE(stats.dropped.lastUnixMs, before);

    stats.PatientCallUnmapped("진료실09");
    EXPECT_EQ(stats.unmapped.calls, 1u);
    EXPECT_EQ(stats.unmapped.lastCode, "진료실09");
}
