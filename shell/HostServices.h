#pragma once

#include <memory>

#include <QString>

#include "shell/CommandLine.h"
#include "shell/MetricsServer.h"

class CKemvarAgent;

// What the running agent offers beside its links, whichever host runs it:
// answers on the single-instance channel and the metrics endpoint.

// Requests a second start sends to the running agent of the session.
inline const char* const kActivateRequest = "activate";
inline const char* const kActivatedAnswer = "ok";
inline const char* const kStatusRequest = "status";

// The status snapshot on one line: the single-instance channel answers one line.
QString StatusLine(const CKemvarAgent& agent);

// Serves --metrics while the agent runs; logs where, or why not, to the
// general list. Null when not asked for or when the port cannot be had.
std::unique_ptr<CMetricsServer> StartMetrics(const CommandLine& line, CKemvarAgent& agent);
