/*
 * Gives a host the services it offers around the running agent: a one-line JSON status, an
 * optional metrics server, answers on the single-instance channel, and the first general-list
 * lines about the settings file and the journal. RunAgentHost in the header calls
 * LogRuntimeDirectory and StartMetrics in order around the event loop.
 */
#include "shell/HostServices.h"

#include <string>

#include <json/writer.h>

#include "core/KemvarAgent.h"
#include "core/MetricsText.h"
#include "core/PrivateProfile.h"
#include "core/SettingsLocation.h"
#include "shell/SingleInstance.h"

QString StatusLine(const CKemvarAgent& agent)
{
    Json::StreamWriterBuilder builder;
    // No indentation keeps the snapshot on one line, as the single-instance channel needs, and
    // emitUTF8 writes non-ASCII text as UTF-8 rather than as escapes.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return QString::fromStdString(Json::writeString(builder, StatusSnapshot(agent)));
}

std::unique_ptr<CMetricsServer> StartMetrics(const CommandLine& line, CKemvarAgent& agent)
{
    if (!line.metrics)
        return nullptr;
    auto server = std::make_unique<CMetricsServer>(agent);
    std::string error;
    // If the port cannot be had, the error goes to the general list and null comes back, so the
    // agent runs on without metrics.
    if (!server->Listen(line.metricsPort, error))
    {
        agent.Log("", "metrics", error);
        return nullptr;
    }
    // The logged address uses the port the server itself reports.
    agent.Log("", "metrics", "http://127.0.0.1:" + std::to_string(server->Port()) + "/metrics");
    return server;
}

void LogRuntimeDirectory(const CommandLine& line, CKemvarAgent& agent)
{
    if (!line.runtimeWhere.empty())
        agent.Log("", "runtime", line.runtimeWhere);
}

void AnswerInstanceRequests(CSingleInstance& instance, const CKemvarAgent& agent, std::function<void()> activate)
{
    // The handler holds agent by reference, so the agent must outlive the instance's use of it.
    // Any request other than the two known ones gets an empty answer.
    instance.SetRequestHandler([&agent, activate = std::move(activate)](const QString& request) {
        if (request == QLatin1String(kStatusRequest))
            return StatusLine(agent);
        if (request == QLatin1String(kActivateRequest))
        {
            if (!activate)
                return QString::fromLatin1(kNoWindowAnswer);
            activate();
            return QString::fromLatin1(kActivatedAnswer);
        }
        return QString();
    });
}

void FilesAtStart(CPrivateProfile& profile, std::string& journalPath, std::function<void(const std::string&)> log)
{
    log("settings : " + profile.Path());
    const std::string unreadable = profile.ReadProblem();
    if (!unreadable.empty())
        log("settings : cannot be read, every setting has its default: " + unreadable);
    const std::string unsaved = profile.SaveProblemAtStart();
    if (!unsaved.empty())
        log("settings : cannot be saved: " + unsaved);
    std::string journalProblem;
    journalPath = LocateJournalFile(profile.Path(), journalProblem);
    if (!journalProblem.empty())
        log("journal : " + journalProblem);
    // The hook stays in place after start: it logs each later save problem, and reports an empty
    // problem as the settings saved again.
    profile.SetSaveProblemHook(
        [log = std::move(log)](const std::string& problem)
        { log(problem.empty() ? std::string("settings : saved again") : "settings : cannot be saved: " + problem); });
}
