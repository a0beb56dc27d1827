#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QString>

#include "shell/CommandLine.h"
#include "shell/MetricsServer.h"

class CKemvarAgent;
class CPrivateProfile;
class CSingleInstance;

// What the running agent offers beside its links, whichever host runs it:
// answers on the single-instance channel and the metrics endpoint.

// Requests a second start sends to the running agent of the session.
inline const char* const kActivateRequest = "activate";
inline const char* const kActivatedAnswer = "ok";
// The answer of an agent that has no window to show (--headless).
inline const char* const kNoWindowAnswer = "no window";
inline const char* const kStatusRequest = "status";

// The status snapshot on one line: the single-instance channel answers one line.
QString StatusLine(const CKemvarAgent& agent);

// Serves --metrics while the agent runs; logs where, or why not, to the
// general list. Null when not asked for or when the port cannot be had.
std::unique_ptr<CMetricsServer> StartMetrics(const CommandLine& line, CKemvarAgent& agent);

// Answers the single-instance channel for the running agent: "status" with
// its snapshot, "activate" by calling `activate` and "ok" (or, without
// `activate`, "no window").
void AnswerInstanceRequests(CSingleInstance& instance, const CKemvarAgent& agent, std::function<void()> activate);

// Logs the general list's first lines through `log`: the settings file in use
// and why it cannot be read or saved, when so, then why the journal's
// directory could not be made; `journalPath` receives the journal's file.
// Later, `log` also says when saving the settings fails for a new reason (a
// disk that filled up) and when it works again.
void FilesAtStart(CPrivateProfile& profile, std::string& journalPath, std::function<void(const std::string&)> log);

// Says in the general list where the instance lock and channel live.
void LogRuntimeDirectory(const CommandLine& line, CKemvarAgent& agent);

// Starts the host, serves --metrics, runs the event loop until it ends and
// stops the host in order; returns the loop's exit status.
template <typename Host>
int RunAgentHost(Host& host, const CommandLine& line)
{
    host.Start();
    LogRuntimeDirectory(line, host.Agent());
    const auto metrics = StartMetrics(line, host.Agent());
    const int status = QCoreApplication::exec();
    host.Stop();
    return status;
}
