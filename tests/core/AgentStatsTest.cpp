#include <gtest/gtest.h>

#include "core/AgentStats.h"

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

TEST(AgentStats, RoundTripRunsFromTheAcceptedRequestToTheAnswerThatEndsIt)
{
    CAgentStats stats;
    CAgentStats::Task& task = stats.TaskCounters("AnyName");

    stats.RobotMessageReceived();
    stats.RobotRequestAccepted(task);
    // A refusal of another request published meanwhile ends nothing.
    stats.RobotMessageReceived();
    stats.RobotAnswered(task, -2, false);
    EXPECT_EQ(stats.robotRoundTrip.Count(), 0u);

    stats.RobotAnswered(task, 0, true);
    EXPECT_EQ(stats.robotRoundTrip.Count(), 1u);
    // A second answer without a request taken on adds no round trip.
    stats.RobotAnswered(task, 0, true);
    EXPECT_EQ(stats.robotRoundTrip.Count(), 1u);

    EXPECT_EQ(task.accepted, 1u);
    EXPECT_EQ(task.answeredByResult, (std::map<std::string, std::uint64_t>{{"-2", 1}, {"0", 2}}));
    EXPECT_EQ(stats.mqtt.messagesIn, 2u);
}
