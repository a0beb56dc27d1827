/*
 * Turns the agent's statistics into three outputs: Prometheus text built afresh on each call, a
 * JSON status snapshot, and a plain-text table printed from that snapshot. RenderPrometheusMetrics
 * reads the statistics and task list straight from the agent through CExposition. StatusSnapshot
 * copies the same figures into named JSON members, and FormatStatusTable and StatusIsHealthy read
 * only those member names, so a key renamed in the snapshot must be renamed in both readers.
 * Nothing here changes the agent or its statistics.
 */
#include "core/MetricsText.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "core/Clock.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"

namespace
{
// Builds one scrape's families from the agent's statistics. The statistics
// stay the one source: each scrape writes their present values into a fresh
// registry, which the library then writes in its text format.
class CExposition
{
public:
    // Registers one counter family under the prefixed name; each name is asked for once per
    // scrape, and labelled series are added to the returned family.
    prometheus::Family<prometheus::Counter>& Counter(const std::string& name, const std::string& help)
    {
        return prometheus::BuildCounter().Name(Prefixed(name)).Help(help).Register(m_registry);
    }

    prometheus::Family<prometheus::Gauge>& Gauge(const std::string& name, const std::string& help)
    {
        return prometheus::BuildGauge().Name(Prefixed(name)).Help(help).Register(m_registry);
    }

    // The registry is fresh for every scrape, so each counter starts at 0 and incrementing it by
    // the stored total exposes exactly that total.
    template <typename T>
    void Count(prometheus::Family<prometheus::Counter>& family, T value, const prometheus::Labels& labels = {})
    {
        family.Add(labels).Increment(static_cast<double>(value));
    }

    // Gauges take the present value directly, so a value that went down is shown as it is.
    template <typename T>
    void Set(prometheus::Family<prometheus::Gauge>& family, T value, const prometheus::Labels& labels = {})
    {
        family.Add(labels).Set(static_cast<double>(value));
    }

    // A latency histogram in seconds, with the buckets the agent counted.
    void Histogram(const std::string& name, const std::string& help, const CLatencyHistogram& latency)
    {
        // The library keeps cumulative counts, while ObserveMultiple wants a count per bucket; the
        // loop turns one into the other.
        const prometheus::ClientMetric::Histogram counted = latency.Snapshot().histogram;
        prometheus::Histogram::BucketBoundaries bounds;
        std::vector<double> increments;
        std::uint64_t below = 0;
        for (const auto& bucket : counted.bucket)
        {
            // The last snapshot bucket is +Inf, which the library adds by itself, so only the
            // first n - 1 upper bounds are passed on. With the 16 boundaries the snapshot has 17
            // buckets, giving 16 bounds and 17 increments.
            if (bounds.size() + 1 < counted.bucket.size())
                bounds.push_back(bucket.upper_bound);
            // Per-bucket count: cumulative 3 then 8 gives increments 3 and 5.
            increments.push_back(static_cast<double>(bucket.cumulative_count - below));
            below = bucket.cumulative_count;
        }
        // The sum is already in seconds, as the snapshot keeps it, so it is passed on without
        // conversion.
        prometheus::BuildHistogram()
            .Name(Prefixed(name))
            .Help(help)
            .Register(m_registry)
            .Add({}, bounds)
            .ObserveMultiple(increments, counted.sample_sum);
    }

    std::string Text() const { return prometheus::TextSerializer().Serialize(m_registry.Collect()); }

private:
    // For example, "mqtt_connected" is exposed as "kemvar_mqtt_connected".
    static std::string Prefixed(const std::string& name) { return kPrefix + name; }

    static constexpr const char* kPrefix = "kemvar_";
    prometheus::Registry m_registry;
};

// One label, "task", holding the task's name.
prometheus::Labels TaskLabel(const std::string& task)
{
    return {{"task", task}};
}

// The status view of a histogram: its sample count and three estimated quantiles in milliseconds,
// all 0 when nothing was recorded.
Json::Value Latency(const CLatencyHistogram& histogram)
{
    Json::Value value(Json::objectValue);
    value["count"] = Json::UInt64(histogram.Count());
    value["p50_ms"] = histogram.Quantile(0.5);
    value["p90_ms"] = histogram.Quantile(0.9);
    value["p99_ms"] = histogram.Quantile(0.99);
    return value;
}
}

std::string RenderPrometheusMetrics(const CKemvarAgent& agent)
{
    const CAgentStats& stats = agent.stats;
    CExposition out;

    // Booleans are exposed as 1 or 0.
    out.Set(out.Gauge("mqtt_connected", "1 while the robot's MQTT broker connection is up."), stats.mqtt.connected ? 1 : 0);
    // Milliseconds become whole seconds by integer division, so 12345 ms shows as 12.
    out.Set(out.Gauge("mqtt_state_since_seconds", "Unix time of the last MQTT connection state change."),
            stats.mqtt.stateSinceUnixMs / 1000);
    // A refusal is recorded as text; any non-empty text counts as refused.
    out.Set(out.Gauge("mqtt_refused",
                      "1 while the broker or its TLS handshake refuses the agent (certificate, credentials)."),
            stats.mqtt.refusal.empty() ? 0 : 1);
    out.Count(out.Counter("mqtt_reconnect_attempts_total", "Reconnect attempts to the MQTT broker."),
              stats.mqtt.reconnectAttempts);
    out.Count(out.Counter("mqtt_messages_received_total", "Robot messages received on server/#."), stats.mqtt.messagesIn);
    out.Count(out.Counter("mqtt_messages_published_total", "Answers and notices published to the robot."),
              stats.mqtt.messagesOut);

    out.Set(out.Gauge("mqtt_messages_held", "Messages for the robot held now, waiting for the broker link."),
            stats.mqtt.heldNow);
    out.Count(out.Counter("mqtt_messages_held_total", "Messages for the robot held while the broker link was down."),
              stats.mqtt.held);
    out.Count(out.Counter("mqtt_held_messages_sent_total", "Held messages published after the link came back."),
              stats.mqtt.heldSent);
    // One family with five series, each labelled with its drop reason, so a sum over the family
    // gives all dropped messages.
    auto& dropped = out.Counter("mqtt_held_messages_dropped_total", "Messages for the robot dropped instead of sent.");
    out.Count(dropped, stats.mqtt.heldDroppedAge, {{"reason", "age"}});
    out.Count(dropped, stats.mqtt.heldDroppedCount, {{"reason", "count"}});
    out.Count(dropped, stats.mqtt.heldDroppedSize, {{"reason", "size"}});
    out.Count(dropped, stats.mqtt.heldDroppedOff, {{"reason", "holding_off"}});
    out.Count(dropped, stats.mqtt.heldDroppedStop, {{"reason", "stopped"}});

    // One family; the outcome label separates the five ways a call can end.
    auto& calls = out.Counter("http_calls_total", "HWN HTTPS calls by outcome.");
    out.Count(calls, stats.http.callsOk, {{"outcome", "ok"}});
    out.Count(calls, stats.http.callsFailed, {{"outcome", "failed"}});
    out.Count(calls, stats.http.callsEmptyAnswer, {{"outcome", "empty_answer"}});
    out.Count(calls, stats.http.droppedBeginMarker, {{"outcome", "dropped_begin_marker"}});
    out.Count(calls, stats.http.refusedAllBusy, {{"outcome", "refused_all_busy"}});
    out.Set(out.Gauge("http_posters_busy", "HWN posters carrying a call (at most 3)."), stats.http.inFlight);
    out.Histogram("http_call_duration_seconds", "HWN call latency, hand-over to completion.", stats.http.latency);
    auto& certificateExpiry = out.Gauge(
        "hwn_certificate_expiry_seconds",
        "Expiry (Unix time) of the certificate HWN's HTTPS server presented; absent until the first call.");
    // The series, with subject and issuer as labels, is only written once a certificate has been
    // recorded, so no expiry of 0 is ever exposed.
    if (stats.http.certificate.Known())
        out.Set(certificateExpiry, stats.http.certificate.notAfterUnix,
                {{"subject", stats.http.certificate.subject}, {"issuer", stats.http.certificate.issuer}});

    out.Set(out.Gauge("tcp_listening", "1 while the TCP listener for HWN is up."), stats.tcp.listening ? 1 : 0);
    // The open connections are derived from the two totals rather than counted on their own.
    out.Set(out.Gauge("tcp_connections_open", "Open HWN TCP connections."),
            stats.tcp.connectionsAccepted - stats.tcp.connectionsClosed);
    out.Count(out.Counter("tcp_connections_accepted_total", "HWN TCP connections accepted."),
              stats.tcp.connectionsAccepted);
    out.Count(out.Counter("tcp_connections_closed_for_cap_total", "Connections closed for exceeding a buffer cap."),
              stats.tcp.closedForCap);
    out.Count(out.Counter("tcp_connections_refused_total", "HWN TCP connections closed at once on arrival."),
              stats.tcp.refusedOverMaxConnections, {{"reason", "max_connections"}});
    out.Count(out.Counter("tcp_connections_not_allowed_total",
                          "HWN TCP connections closed at once because the peer is not in allow-from."),
              stats.tcp.notAllowed);
    out.Count(out.Counter("tcp_frames_received_total", "Frames received from HWN."), stats.tcp.framesIn);
    out.Count(out.Counter("tcp_frames_sent_total", "Frames sent to HWN."), stats.tcp.framesOut);

    // Writing is reported only while the journal is both open and succeeding; an open journal
    // whose writes fail shows 0.
    out.Set(out.Gauge("journal_writing", "1 while the message journal is open and its writes succeed."),
            stats.journal.open && stats.journal.writing ? 1 : 0);
    out.Count(out.Counter("journal_records_written_total", "Records written to the message journal."),
              stats.journal.written);
    out.Count(out.Counter("journal_records_lost_total", "Records that never reached the journal file (faults)."),
              stats.journal.lost);
    out.Count(out.Counter("journal_faults_total", "Failed journal writes and opens (disk full, locked, read-only)."),
              stats.journal.faults);
    out.Count(out.Counter("journal_files_renamed_aside_total", "Damaged journal files renamed aside."),
              stats.journal.renamedAside);
    out.Count(out.Counter("journal_records_pruned_total", "Records pruned for age or size."), stats.journal.pruned);

    out.Set(out.Gauge("service_started", "1 once HWN has confirmed the agent's registration."),
            agent.serviceStarted ? 1 : 0);

    // Rows follow the agent's task list and its order; the counter families below iterate the
    // statistics' own task map instead.
    auto& taskState = out.Gauge("task_state", "Current state of each task (0 = idle).");
    for (const auto& task : agent.tasks)
        out.Set(taskState, task->state, TaskLabel(task->name));
    auto& accepted = out.Counter("task_requests_accepted_total", "Robot requests, HWN pushes or commands a task took on.");
    for (const auto& [name, task] : stats.Tasks())
        out.Count(accepted, task.accepted, TaskLabel(name));
    auto& refused = out.Counter("task_requests_refused_total", "Robot requests refused with -2.");
    for (const auto& [name, task] : stats.Tasks())
    {
        // Both refusal reasons go into one family, told apart by the reason label next to the task
        // label.
        out.Count(refused, task.refusedBusy, {{"task", name}, {"reason", "busy"}});
        out.Count(refused, task.refusedIncomplete, {{"task", name}, {"reason", "incomplete"}});
    }
    auto& relayed = out.Counter("task_notices_relayed_total", "Notices a task passed on to the robot.");
    for (const auto& [name, task] : stats.Tasks())
        out.Count(relayed, task.relayed, TaskLabel(name));
    auto& answers = out.Counter("task_answers_total", "Answers published to the robot, by resultCode.");
    // One series per task and resultCode that was actually answered.
    for (const auto& [name, task] : stats.Tasks())
        for (const auto& [code, count] : task.answeredByResult)
            out.Count(answers, count, {{"task", name}, {"result_code", code}});
    auto& timeouts = out.Counter("task_timeouts_total", "Steps that ran into their deadline.");
    for (const auto& [name, task] : stats.Tasks())
        out.Count(timeouts, task.timedOut, TaskLabel(name));
    auto& resets = out.Counter("task_http_failure_resets_total", "Busy tasks reset because an HWN call failed.");
    for (const auto& [name, task] : stats.Tasks())
        out.Count(resets, task.resetByHttpFailure, TaskLabel(name));

    out.Histogram("robot_round_trip_seconds",
                  "Robot request received to answer published, for requests a task took up.", stats.robotRoundTrip);
    return out.Text();
}

// Builds the JSON that the status table and health check read; each member name here is a key
// those readers look up.
Json::Value StatusSnapshot(const CKemvarAgent& agent)
{
    const CAgentStats& stats = agent.stats;
    Json::Value snapshot(Json::objectValue);
    // Indexing a non-const Json::Value creates the member, so each section exists even if every
    // field in it is empty.
    Json::Value& mqtt = snapshot["mqtt"];
    mqtt["connected"] = stats.mqtt.connected;
    mqtt["since_unix_ms"] = Json::Int64(stats.mqtt.stateSinceUnixMs);
    mqtt["reconnect_attempts"] = Json::UInt64(stats.mqtt.reconnectAttempts);
    mqtt["last_error"] = stats.mqtt.lastError;
    mqtt["refusal_reason"] = stats.mqtt.refusalReason;
    mqtt["refusal"] = stats.mqtt.refusal;
    // Which robot this agent serves; the password is never part of the status.
    mqtt["client_id"] = agent.mqttService.ClientId();
    mqtt["topic_prefix"] = agent.mqttService.TopicPrefix();
    mqtt["tls"] = agent.mqttService.UsesTls();
    mqtt["received"] = Json::UInt64(stats.mqtt.messagesIn);
    mqtt["published"] = Json::UInt64(stats.mqtt.messagesOut);
    mqtt["held_now"] = Json::UInt64(stats.mqtt.heldNow);
    mqtt["held"] = Json::UInt64(stats.mqtt.held);
    mqtt["held_sent"] = Json::UInt64(stats.mqtt.heldSent);
    // The single total from HeldDropped replaces the five per-reason counters exposed to
    // Prometheus.
    mqtt["held_dropped"] = Json::UInt64(stats.mqtt.HeldDropped());

    Json::Value& journal = snapshot["journal"];
    journal["open"] = stats.journal.open;
    journal["writing"] = stats.journal.writing;
    journal["fault"] = stats.journal.fault;
    journal["written"] = Json::UInt64(stats.journal.written);
    journal["lost"] = Json::UInt64(stats.journal.lost);

    Json::Value& http = snapshot["http"];
    http["busy"] = stats.http.inFlight;
    http["ok"] = Json::UInt64(stats.http.callsOk);
    http["failed"] = Json::UInt64(stats.http.callsFailed);
    http["empty_answer"] = Json::UInt64(stats.http.callsEmptyAnswer);
    http["dropped_begin_marker"] = Json::UInt64(stats.http.droppedBeginMarker);
    http["refused_all_busy"] = Json::UInt64(stats.http.refusedAllBusy);
    http["last_error"] = stats.http.lastError;
    http["latency"] = Latency(stats.http.latency);
    Json::Value& certificate = http["certificate"];
    // Set to an empty object first, so "certificate" is present even before any certificate is
    // known; the table looks for "not_after" to tell the two apart.
    certificate = Json::Value(Json::objectValue);
    if (stats.http.certificate.Known())
    {
        certificate["subject"] = stats.http.certificate.subject;
        certificate["issuer"] = stats.http.certificate.issuer;
        certificate["not_after_unix"] = Json::Int64(stats.http.certificate.notAfterUnix);
        certificate["not_after"] = CertificateTimeText(stats.http.certificate.notAfterUnix);
        // Days left are worked out against the present time at snapshot time, not at the moment
        // the certificate was seen.
        certificate["days_left"] = Json::Int64(CertificateDaysLeft(stats.http.certificate, UnixNowSeconds()));
    }

    Json::Value& tcp = snapshot["tcp"];
    tcp["listening"] = stats.tcp.listening;
    tcp["open"] = Json::UInt64(stats.tcp.connectionsAccepted - stats.tcp.connectionsClosed);
    tcp["accepted"] = Json::UInt64(stats.tcp.connectionsAccepted);
    tcp["closed_for_cap"] = Json::UInt64(stats.tcp.closedForCap);
    tcp["refused_max_connections"] = Json::UInt64(stats.tcp.refusedOverMaxConnections);
    tcp["not_allowed"] = Json::UInt64(stats.tcp.notAllowed);
    tcp["frames_in"] = Json::UInt64(stats.tcp.framesIn);
    tcp["frames_out"] = Json::UInt64(stats.tcp.framesOut);

    snapshot["service_started"] = agent.serviceStarted;
    snapshot["robot_round_trip"] = Latency(stats.robotRoundTrip);

    Json::Value& tasks = snapshot["tasks"];
    // Made an array explicitly, so an agent without tasks gives [] rather than null.
    tasks = Json::Value(Json::arrayValue);
    for (const auto& task : agent.tasks)
    {
        Json::Value row(Json::objectValue);
        row["name"] = task->name;
        row["state"] = task->state;
        // A task without counters in the statistics gets only name and state; the table then reads
        // the missing numbers as 0 and its answers as "-".
        const auto counters = stats.Tasks().find(task->name);
        if (counters != stats.Tasks().end())
        {
            row["accepted"] = Json::UInt64(counters->second.accepted);
            row["refused_busy"] = Json::UInt64(counters->second.refusedBusy);
            row["refused_incomplete"] = Json::UInt64(counters->second.refusedIncomplete);
            row["relayed"] = Json::UInt64(counters->second.relayed);
            row["timed_out"] = Json::UInt64(counters->second.timedOut);
            row["reset_by_http_failure"] = Json::UInt64(counters->second.resetByHttpFailure);
            Json::Value& answers = row["answers"];
            answers = Json::Value(Json::objectValue);
            for (const auto& [code, count] : counters->second.answeredByResult)
                answers[code] = Json::UInt64(count);
        }
        tasks.append(row);
    }
    return snapshot;
}

// Works from a snapshot only, so it can print one produced elsewhere; missing members read as null
// and come out as 0, false or empty text.
std::string FormatStatusTable(const Json::Value& s)
{
    std::ostringstream out;
    char line[256];
    const Json::Value& mqtt = s["mqtt"];
    const Json::Value& http = s["http"];
    const Json::Value& tcp = s["tcp"];
    // Column widths 10 and 13 are shared by the three link rows below.
    std::snprintf(line, sizeof line, "%-10s %-13s %s\n", "link", "state", "counters");
    out << line;
    // "refused" is shown only while disconnected and a refusal text is present; a connected link
    // shows "connected" whatever text remains.
    const bool refused = !mqtt["connected"].asBool() && !mqtt["refusal"].asString().empty();
    // No newline here: the last error, if any, is appended to the same line first.
    std::snprintf(line, sizeof line, "%-10s %-13s received %llu, published %llu, reconnects %llu", "RobotMqtt",
                  mqtt["connected"].asBool() ? "connected"
                  : refused                  ? "refused"
                                             : "disconnected",
                  static_cast<unsigned long long>(mqtt["received"].asUInt64()),
                  static_cast<unsigned long long>(mqtt["published"].asUInt64()),
                  static_cast<unsigned long long>(mqtt["reconnect_attempts"].asUInt64()));
    out << line;
    // The error goes on as it is: a refusal names the certificate, which
    // would not fit a fixed buffer.
    if (!mqtt["last_error"].asString().empty())
        out << ", last error: " << mqtt["last_error"].asString();
    out << '\n';
    // The refusal gets its own line, indented under the counters column.
    if (!mqtt["refusal"].asString().empty())
        out << "           refused: " << mqtt["refusal"].asString() << '\n';
    // The subscribed topic filter is shown as the prefix followed by "server/#".
    out << "           client-id \"" << mqtt["client_id"].asString() << "\", topics \""
        << mqtt["topic_prefix"].asString() << "server/#\"" << (mqtt["tls"].asBool() ? ", TLS" : "") << '\n';
    // The busy count is formatted as "n/3 busy" before padding, so it fills the state column like
    // the other links.
    std::snprintf(line, sizeof line, "%-10s %-13s ok %llu, failed %llu, empty %llu, dropped %llu, refused %llu\n",
                  "HwnHttp", (std::to_string(http["busy"].asInt()) + "/3 busy").c_str(),
                  static_cast<unsigned long long>(http["ok"].asUInt64()),
                  static_cast<unsigned long long>(http["failed"].asUInt64()),
                  static_cast<unsigned long long>(http["empty_answer"].asUInt64()),
                  static_cast<unsigned long long>(http["dropped_begin_marker"].asUInt64()),
                  static_cast<unsigned long long>(http["refused_all_busy"].asUInt64()));
    out << line;
    std::snprintf(line, sizeof line,
                  "%-10s %-13s open %llu, accepted %llu, frames in %llu / out %llu, capped %llu, not allowed %llu\n",
                  "HwnTcp", tcp["listening"].asBool() ? "listening" : "not listening",
                  static_cast<unsigned long long>(tcp["open"].asUInt64()),
                  static_cast<unsigned long long>(tcp["accepted"].asUInt64()),
                  static_cast<unsigned long long>(tcp["frames_in"].asUInt64()),
                  static_cast<unsigned long long>(tcp["frames_out"].asUInt64()),
                  static_cast<unsigned long long>(tcp["closed_for_cap"].asUInt64()),
                  static_cast<unsigned long long>(tcp["not_allowed"].asUInt64()));
    out << line;
    const Json::Value& certificate = http["certificate"];
    // Only a known certificate has "not_after"; the empty object from the snapshot leads to the
    // "not seen yet" line.
    if (certificate.isObject() && certificate.isMember("not_after"))
    {
        // A negative count prints "expired", 1 prints "in 1 day" and 0 prints "in 0 days"; the
        // renewal hint is added whenever the count is below kCertificateWarningDays.
        const long long daysLeft = certificate["days_left"].asInt64();
        out << "HWN certificate: subject \"" << certificate["subject"].asString() << "\", issuer \""
            << certificate["issuer"].asString() << "\", expires " << certificate["not_after"].asString() << " ("
            << (daysLeft < 0 ? "expired" : "in " + std::to_string(daysLeft) + (daysLeft == 1 ? " day" : " days"))
            << (daysLeft < kCertificateWarningDays ? ", renew it!" : "") << ")\n";
    }
    else
        out << "HWN certificate: not seen yet (no HTTPS call has reached HWN)\n";
    out << "registered with HWN: " << (s["service_started"].asBool() ? "yes" : "no") << "\n";
    // Skipped for snapshots that lack the held counters.
    if (mqtt.isMember("held"))
        out << "held for the robot: " << mqtt["held_now"].asUInt64() << " now, " << mqtt["held"].asUInt64()
            << " in all, " << mqtt["held_sent"].asUInt64() << " sent after the broker came back, "
            << mqtt["held_dropped"].asUInt64() << " dropped\n";
    const Json::Value& journal = s["journal"];
    // The journal line is left out when the snapshot has no journal object.
    if (journal.isObject())
    {
        // Three states: "off" when not open, otherwise "writing" or "NOT writing"; the counts
        // follow only when open.
        out << "journal: "
            << (!journal["open"].asBool() ? "off" : journal["writing"].asBool() ? "writing" : "NOT writing");
        if (journal["open"].asBool())
            out << ", " << journal["written"].asUInt64() << " records written, " << journal["lost"].asUInt64()
                << " lost";
        if (!journal["fault"].asString().empty())
            out << " (" << journal["fault"].asString() << ")";
        out << '\n';
    }
    out << '\n';

    // Two rows with the same layout: the robot round trip sits at the snapshot's top level, the
    // HWN call latency inside "http".
    for (const char* which : {"robot_round_trip", "http"})
    {
        const Json::Value& latency = std::string(which) == "http" ? http["latency"] : s[which];
        std::snprintf(line, sizeof line, "%-18s n=%-7llu p50 %.2f ms  p90 %.2f ms  p99 %.2f ms\n",
                      std::string(which) == "http" ? "HWN call latency" : "robot round trip",
                      static_cast<unsigned long long>(latency["count"].asUInt64()), latency["p50_ms"].asDouble(),
                      latency["p90_ms"].asDouble(), latency["p99_ms"].asDouble());
        out << line;
    }
    out << '\n';
    // Two header lines: "refused" spans its two reasons, and each answer
    // count stands behind the resultCode it was sent with.
    std::snprintf(line, sizeof line, "%-29s %5s %8s %-15s %7s %8s %6s  %s\n", "", "", "", "refused", "", "", "",
                  "robot answers");
    out << line;
    // "busy" and "header" both sit under the "refused" heading; "header" prints the
    // refused_incomplete count.
    std::snprintf(line, sizeof line, "%-29s %5s %8s %6s %8s %7s %8s %6s  %s\n", "task", "state", "accepted", "busy",
                  "header", "relayed", "timeouts", "resets", "resultCode=count");
    out << line;
    // Task rows keep the snapshot's order; a name longer than 29 characters pushes the rest of its
    // row to the right.
    for (const Json::Value& task : s["tasks"])
    {
        std::string answers;
        // Answer counts are joined as "code=count" pairs separated by single blanks.
        for (const std::string& code : task["answers"].getMemberNames())
            answers += (answers.empty() ? "" : " ") + code + "=" + std::to_string(task["answers"][code].asUInt64());
        std::snprintf(line, sizeof line, "%-29s %5d %8llu %6llu %8llu %7llu %8llu %6llu  %s\n",
                      task["name"].asCString(), task["state"].asInt(),
                      static_cast<unsigned long long>(task["accepted"].asUInt64()),
                      static_cast<unsigned long long>(task["refused_busy"].asUInt64()),
                      static_cast<unsigned long long>(task["refused_incomplete"].asUInt64()),
                      static_cast<unsigned long long>(task["relayed"].asUInt64()),
                      static_cast<unsigned long long>(task["timed_out"].asUInt64()),
                      static_cast<unsigned long long>(task["reset_by_http_failure"].asUInt64()),
                      answers.empty() ? "-" : answers.c_str());
        out << line;
    }
    return out.str();
}

bool StatusIsHealthy(const Json::Value& snapshot)
{
    // Healthy means the broker link is up and the TCP listener is open; a non-object or missing
    // member reads as false, so it counts as unhealthy.
    return snapshot.isObject() && snapshot["mqtt"]["connected"].asBool() && snapshot["tcp"]["listening"].asBool();
}
