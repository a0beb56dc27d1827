/*
 * Checks the agent's statistics and their text renderings. It covers latency histograms and their
 * quantiles, and the round trip from an accepted robot request to the answer that ends it. It also
 * covers answer counts by result code, the Prometheus exposition of HTTP latency in seconds, the
 * status table's layout for long errors, and the timestamps kept for MQTT errors, registration
 * results and unmapped patient calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/AgentStats.h"
#include "core/KemvarAgent.h"
#include "core/MetricsText.h"
#include "tests/support/RecordingHost.h"

TEST(LatencyHistogram, QuantilesFallInsideTheirBuckets)
{
    CLatencyHistogram histogram;
    // An empty histogram answers 0 for a quantile.
    EXPECT_EQ(histogram.Quantile(0.5), 0);
    for (int i = 0; i < 90; ++i)
        histogram.Add(0.4); // bucket (0.25, 0.5]
    for (int i = 0; i < 10; ++i)
        histogram.Add(30); // bucket (25, 50]
    EXPECT_EQ(histogram.Count(), 100u);
    // Worked: the median is the 50th of 100 observations, which falls inside the 90 in (0.25,
    // 0.5]; the 99th percentile is the 99th, which lands among the 10 in (25, 50].
    EXPECT_GT(histogram.Quantile(0.5), 0.25);
    EXPECT_LE(histogram.Quantile(0.5), 0.5);
    EXPECT_GT(histogram.Quantile(0.99), 25);
    EXPECT_LE(histogram.Quantile(0.99), 30); // never above the largest observation
    // Counts are cumulative by bound index: index 1 already covers the 90 at 0.4 ms, and the index
    // one past the last bound counts all 100.
    EXPECT_EQ(histogram.CumulativeCount(1), 90u);
    EXPECT_EQ(histogram.CumulativeCount(CLatencyHistogram::kBoundsMs.size()), 100u);
}

TEST(AgentStats, RoundTripRunsFromTheAcceptedRequestToTheAnswerThatEndsIt)
{
    CAgentStats stats;
    CAgentStats::Task& task = stats.TaskCounters("AnyName");

    stats.RobotMessageReceived();
    // Accepting opens the round trip for this task's request.
    stats.RobotRequestAccepted(task);
    // A refusal of another request published meanwhile ends nothing.
    stats.RobotMessageReceived();
    // False marks an answer that ends no round trip, as for a refusal of a request that was never
    // taken on.
    stats.RobotAnswered(task, -2, false);
    EXPECT_EQ(stats.robotRoundTrip.Count(), 0u);

    // True ends the round trip opened at acceptance, adding one latency sample.
    stats.RobotAnswered(task, 0, true);
    EXPECT_EQ(stats.robotRoundTrip.Count(), 1u);
    // A second answer without a request taken on adds no round trip.
    stats.RobotAnswered(task, 0, true);
    EXPECT_EQ(stats.robotRoundTrip.Count(), 1u);

    EXPECT_EQ(task.accepted, 1u);
    // Answers are counted by result code as text, the refusal included, and the two "0" answers
    // fall together.
    EXPECT_EQ(task.answeredByResult, (std::map<std::string, std::uint64_t>{{"-2", 1}, {"0", 2}}));
    // Each RobotMessageReceived counts one MQTT message in, whether it was accepted or not.
    EXPECT_EQ(stats.mqtt.messagesIn, 2u);
}

TEST(MetricsText, WritesLatenciesAsAHistogramInSecondsWithCumulativeBuckets)
{
    // Two calls in the (0.25, 0.5] ms bucket, one in (25, 50] ms: the
    // exposition counts them cumulatively under bounds given in seconds.
    CRecordingHost host;
    CKemvarAgent agent{&host};
    // Latencies go in as milliseconds and come out in seconds: 0.4 ms lands under le 0.0005 and 30
    // ms under le 0.05, and the sum of 30.8 ms prints as 0.0308, which is matched by its prefix.
    agent.stats.http.latency.Add(0.4);
    agent.stats.http.latency.Add(0.4);
    agent.stats.http.latency.Add(30);
    agent.stats.http.callsOk = 3;
    const std::string text = RenderPrometheusMetrics(agent);
    // Each line is looked for anywhere in the text, so their order is not checked; the 0.025
    // bucket holds 2 because 30 ms lies above 25 ms.
    const char* const expected[] = {
        "# TYPE kemvar_http_call_duration_seconds histogram\n",
        "kemvar_http_call_duration_seconds_count 3\n",
        "kemvar_http_call_duration_seconds_sum 0.03",
        "kemvar_http_call_duration_seconds_bucket{le=\"0.00025\"} 0\n",
        "kemvar_http_call_duration_seconds_bucket{le=\"0.0005\"} 2\n",
        "kemvar_http_call_duration_seconds_bucket{le=\"0.025\"} 2\n",
        "kemvar_http_call_duration_seconds_bucket{le=\"0.05\"} 3\n",
        "kemvar_http_call_duration_seconds_bucket{le=\"60\"} 3\n",
        "kemvar_http_call_duration_seconds_bucket{le=\"+Inf\"} 3\n",
        "kemvar_robot_round_trip_seconds_count 0\n",
        "# TYPE kemvar_http_calls_total counter\n",
        "kemvar_http_calls_total{outcome=\"ok\"} 3\n",
        "kemvar_http_calls_total{outcome=\"refused_all_busy\"} 0\n",
        "# TYPE kemvar_mqtt_connected gauge\n",
        "kemvar_mqtt_connected 0\n",
    };
    for (const char* line : expected)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

// A refusal's text names the certificate and can run to hundreds of
// characters: the status table keeps it whole on its own row.
TEST(MetricsText, StatusTableKeepsALongLastErrorWholeOnItsRow)
{
    CRecordingHost host;
    CKemvarAgent agent{&host};
    Json::Value status = StatusSnapshot(agent);
    const std::string error = "untrusted: the broker's certificate is not trusted (" + std::string(300, 'c') + ")";
    status["mqtt"]["last_error"] = error;
    status["mqtt"]["refusal"] = error;
    const std::string table = FormatStatusTable(status);
    // The refusal follows on its own line, indented beneath the last error, and neither of them is
    // cut.
    EXPECT_NE(table.find(", last error: " + error + "\n           refused: " + error + "\n"), std::string::npos)
        << table;
}

// The facts the window's status strip and alerts read.
TEST(AgentStats, LinkFactsCarryWhenTheyHappened)
{
    CAgentStats stats;
    // Taken before the call, so the error's stamp must be at or after it.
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
    // A failure leaves the confirmation time at 0, because nothing has been confirmed yet.
    EXPECT_EQ(stats.registration.confirmedUnixMs, 0);
    stats.SetRegistrationResult(true, "RESULT OK");
    EXPECT_FALSE(stats.registration.lastFailed);
    // A success stamps the confirmation with the same time as the result.
    EXPECT_EQ(stats.registration.confirmedUnixMs, stats.registration.lastResultUnixMs);
    EXPECT_EQ(stats.registration.lastResult, "RESULT OK");

    // The code that found no mapping is counted and kept as the last one.
    stats.PatientCallUnmapped("진료실09");
    EXPECT_EQ(stats.unmapped.calls, 1u);
    EXPECT_EQ(stats.unmapped.lastCode, "진료실09");
}
