#pragma once

#include <string>

#include <json/value.h>

class CKemvarAgent;

// The agent's counters in the Prometheus text exposition format (version 0.0.4).
std::string RenderPrometheusMetrics(const CKemvarAgent& agent);

// Link states, counters and latencies as one JSON object, for the status command.
Json::Value StatusSnapshot(const CKemvarAgent& agent);

// A short human-readable table of a status snapshot.
std::string FormatStatusTable(const Json::Value& snapshot);

// Healthy means the robot link is connected and HWN's TCP listener is up.
bool StatusIsHealthy(const Json::Value& snapshot);
