#include "core/KemvarAgent.h"

#include <algorithm>
#include <cstdio>

#include <mosquitto.h>

#include "core/Clock.h"
#include "core/KemvarAgentCallback.h"
#include "core/KemvarAgentTask.h"
#include "core/LogLine.h"
#include "tasks/hwn/AckCallPatientForTreatmentHwnTcpTask.h"
#include "tasks/hwn/FireCallPatientForTreatmentHwnHttpTask.h"
#include "tasks/hwn/FireGetTreatmentPosHwnHttpTask.h"
#include "tasks/hwn/FireStartServiceHwnHttpTask.h"
#include "tasks/robot/ResAddRetreatmentRobotTask.h"
#include "tasks/robot/ResChangePatientForTreatmentRobotTask.h"
#include "tasks/robot/ResCheckPatientRobotTask.h"
#include "tasks/robot/ResEchoMessageRobotTask.h"
#include "tasks/robot/ResGetReservationRobotTask.h"
#include "tasks/robot/ResSendMessageRobotTask.h"

namespace
{
const char* const kStartServiceSection = "startService";
const char* const kStartServiceIntervalKey = "reconnect";
constexpr int kStartServiceIntervalDefaultSec = 60;
constexpr int kStartServiceIntervalMinSec = 30;

const char* const kJournalSection = "Journal";
const char* const kJournalEnabledKey = "enabled";
const char* const kJournalRetentionKey = "retention-days";
constexpr int kJournalRetentionDefaultDays = 14;
const char* const kJournalMaxMbKey = "max-mb";
constexpr int kJournalMaxMbDefault = 512;
}

std::string PosToPoiKey(int slot)
{
    char key[16];
    std::snprintf(key, sizeof key, "pos%02d", slot);
    return key;
}

CKemvarAgent::CKemvarAgent(CKemvarAgentCallback* callback)
    : callback(callback)
    , tcpService(this)
    , httpService(this)
    , mqttService(this)
{
}

CKemvarAgent::~CKemvarAgent()
{
    // The host calls Shutdown; this only guards against a host that forgot.
    Shutdown();
}

void CKemvarAgent::OpenJournal(const std::string& path)
{
    const bool enabled = callback->ReadProfileInt(kJournalSection, kJournalEnabledKey, 1) != 0;
    CJournal::Settings settings;
    settings.retentionDays =
        std::max(callback->ReadProfileInt(kJournalSection, kJournalRetentionKey, kJournalRetentionDefaultDays), 0);
    settings.maxMb = std::max(callback->ReadProfileInt(kJournalSection, kJournalMaxMbKey, kJournalMaxMbDefault), 0);
    if (!enabled)
    {
        Log("", "journal", "off (enabled=0 in [Journal])");
        return;
    }
    std::string error;
    if (!journal.Open(path, settings, error))
    {
        Log("", "journal", "cannot be kept: " + error);
        return;
    }
    stats.journal.open = true;
    Log("", "journal", path);
}

void CKemvarAgent::Initialize(const std::string& journalPath)
{
    // The links read their settings first, in this order, so that a new
    // settings file lists their sections in it and the journal's after them.
    // Nothing arrives before the event loop runs; the journal only has to be
    // open before the robot link's first attempt, which it records.
    tcpService.Initialize();
    httpService.Initialize();
    mqttService.ReadSettings();
    if (!journalPath.empty())
        OpenJournal(journalPath);
    mosquitto_lib_init();
    m_mosquittoInitialised = true;
    mqttService.Connect();

    lastStartServiceTry = 0;
    serviceStarted = false;

    auto startService = std::make_unique<CFireStartServiceHwnHttpTask>(this);
    auto callPatient = std::make_unique<CFireCallPatientForTreatmentHwnHttpTask>(this);
    auto treatmentPos = std::make_unique<CFireGetTreatmentPosHwnHttpTask>(this);
    startServiceTask = startService.get();
    callPatientTask = callPatient.get();
    treatmentPosTask = treatmentPos.get();

    tasks.push_back(std::move(startService));
    tasks.push_back(std::move(callPatient));
    tasks.push_back(std::make_unique<CResGetReservationRobotTask>(this));
    tasks.push_back(std::make_unique<CResCheckPatientRobotTask>(this));
    tasks.push_back(std::make_unique<CAckCallPatientForTreatmentHwnTcpTask>(this));
    tasks.push_back(std::make_unique<CResChangePatientForTreatmentRobotTask>(this));
    tasks.push_back(std::make_unique<CResAddRetreatmentRobotTask>(this));
    tasks.push_back(std::make_unique<CResSendMessageRobotTask>(this));
    tasks.push_back(std::make_unique<CResEchoMessageRobotTask>(this));
    tasks.push_back(std::move(treatmentPos));
    for (const auto& task : tasks)
        stats.TaskCounters(task->name);

    Log("", "log", "Initialize()");
}

void CKemvarAgent::Tick()
{
    if (journal.IsOpen())
        ReportJournalHealth();
    mqttService.Tick();
    if (stats.http.certificate.Known())
        httpService.CheckCertificateExpiry(UnixNowSeconds());
    if (!serviceStarted)
        TickStartService();
    TickDeadlines();
}

bool CKemvarAgent::WaitsOnClock() const
{
    if (mqttService.WaitsOnTick() || !serviceStarted)
        return true;
    for (const auto& task : tasks)
        if (task->deadline > 0)
            return true;
    return false;
}

void CKemvarAgent::TickStartService()
{
    const std::int64_t now = NowMs();
    const int intervalSec = std::max(
        callback->ReadProfileInt(kStartServiceSection, kStartServiceIntervalKey, kStartServiceIntervalDefaultSec),
        kStartServiceIntervalMinSec);
    if (lastStartServiceTry != 0 && now < lastStartServiceTry + std::int64_t(intervalSec) * 1000)
        return;
    // Updated even when the task is busy: a busy task postpones the next try by a whole interval.
    lastStartServiceTry = now;
    if (startServiceTask && startServiceTask->state == 0)
    {
        CJournal::CTraceScope trace(journal, journal.NewTraceId());
        startServiceTask->Fire();
    }
}

void CKemvarAgent::TickDeadlines()
{
    // Indexing, not iterators: a handler may open a modal loop that ticks again.
    for (std::size_t i = 0; i < tasks.size(); ++i)
    {
        CKemvarAgentTask* task = tasks[i].get();
        const std::int64_t now = NowMs();
        if (task->deadline > 0 && now >= task->deadline)
        {
            TaskLog(task, "timeout");
            ++task->Counters().timedOut;
            journal.RecordEvent(kJournalLinkAgent, "timeout", task->name, "state " + std::to_string(task->state),
                                task->traceId);
            CJournal::CTraceScope trace(journal, task->traceId);
            task->OnTimeout();
            task->deadline = 0;
        }
    }
}

void CKemvarAgent::Shutdown()
{
    // What was under way ends here; its chain in the journal says so.
    for (const auto& task : tasks)
        if (task->state != 0)
            journal.RecordEvent(kJournalLinkAgent, "abandoned", task->name,
                                "the agent stopped in state " + std::to_string(task->state), task->traceId);
    tasks.clear();
    startServiceTask = nullptr;
    callPatientTask = nullptr;
    treatmentPosTask = nullptr;

    mqttService.Shutdown();
    if (m_mosquittoInitialised)
    {
        mosquitto_lib_cleanup();
        m_mosquittoInitialised = false;
    }
    httpService.Shutdown();
    tcpService.Shutdown();
    if (journal.IsOpen())
    {
        ReportJournalHealth();
        journal.Close();
        stats.journal.open = false;
    }
}

void CKemvarAgent::ReportJournalHealth()
{
    for (const std::string& notice : journal.TakeNotices())
        Log("", "journal", notice);
    const CJournal::Health health = journal.GetHealth();
    CAgentStats::Journal& out = stats.journal;
    out.open = health.open;
    out.writing = health.writing;
    out.fault = health.fault;
    out.written = health.written;
    out.lost = health.lost;
    out.faults = health.faults;
    out.renamedAside = health.renamedAside;
    out.pruned = health.pruned;
}

std::string CKemvarAgent::PosToPoi(const std::string& posCode)
{
    bool matched = false;
    return PosToPoi(posCode, matched);
}

namespace
{
// Whether the slot `value` ("<code>;<point>[;...]") maps `posCode`, and to which point.
bool MatchPosToPoi(const std::string& value, const std::string& posCode, std::string& point)
{
    const auto separator = value.find(';');
    if (separator == std::string::npos)
        return false; // empty or a single field never matches
    if (separator != posCode.size() || value.compare(0, separator, posCode) != 0)
        return false;
    const auto end = value.find(';', separator + 1);
    point = value.substr(separator + 1, end == std::string::npos ? std::string::npos : end - separator - 1);
    return true;
}
}

std::string CKemvarAgent::PosToPoi(const std::string& posCode, bool& matched)
{
    // Slot by slot, so that an early match reads no further.
    std::string point;
    for (int n = 1; n <= kPosToPoiSlots; ++n)
    {
        if (MatchPosToPoi(callback->ReadProfileString(kPosToPoiSection, PosToPoiKey(n), ""), posCode, point))
        {
            matched = true;
            return point;
        }
    }
    matched = false;
    return posCode;
}

std::vector<std::string> CKemvarAgent::PosToPoiSlots()
{
    std::vector<std::string> values;
    values.reserve(kPosToPoiSlots);
    for (int n = 1; n <= kPosToPoiSlots; ++n)
        values.push_back(callback->ReadProfileString(kPosToPoiSection, PosToPoiKey(n), ""));
    return values;
}

std::string PosToPoi(const std::vector<std::string>& slotValues, const std::string& posCode, bool& matched)
{
    std::string point;
    for (const std::string& value : slotValues)
    {
        if (MatchPosToPoi(value, posCode, point))
        {
            matched = true;
            return point;
        }
    }
    matched = false;
    return posCode;
}

void CKemvarAgent::BroadcastMqttMessage(const std::string& topic, const Json::Value& message)
{
    for (std::size_t i = 0; i < tasks.size(); ++i)
        tasks[i]->OnMqttMessage(topic, message);
}

void CKemvarAgent::BroadcastTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message)
{
    for (std::size_t i = 0; i < tasks.size(); ++i)
        tasks[i]->OnTcpMessage(socket, message);
}

void CKemvarAgent::BroadcastHttpResponse(const Json::Value& response)
{
    // HWN's answers name no request, so every waiting task may take this one,
    // whichever call it answers. What a task does with it belongs to the
    // task's own chain (the robot's answer goes with the robot's request);
    // when the answer came from another chain's call, the task's chain says so.
    const std::string callTrace = journal.CurrentTrace();
    for (std::size_t i = 0; i < tasks.size(); ++i)
    {
        CKemvarAgentTask& task = *tasks[i];
        if (task.state == 0 || task.traceId.empty() || task.traceId == callTrace)
        {
            task.OnHttpResponse(response);
            continue;
        }
        const int state = task.state;
        const std::int64_t deadline = task.deadline;
        // Stamped now, so that it comes before what the task does in its chain.
        JournalRecord note;
        note.timeUs = JournalNowUs();
        note.link = kJournalLinkAgent;
        note.direction = kJournalEvent;
        note.kind = "other-answer";
        note.name = task.name;
        note.payload = "took HWN's answer to the call of trace " + callTrace;
        note.traceId = task.traceId;
        {
            CJournal::CTraceScope trace(journal, task.traceId);
            task.OnHttpResponse(response);
        }
        // A handler may run a nested event loop in which the agent stops.
        if (i >= tasks.size() || tasks[i].get() != &task)
            return;
        if (task.state != state || task.deadline != deadline)
            journal.Record(std::move(note));
    }
}

void CKemvarAgent::NoteRegistration(bool registered, const std::string& why, const std::string& traceId)
{
    stats.SetRegistrationResult(registered, why);
    journal.RecordEvent(kJournalLinkAgent, registered ? "registered" : "registration-failed",
                        CFireStartServiceHwnHttpTask::kApiName, why, traceId);
}

void CKemvarAgent::ResetAllTasks()
{
    if (startServiceTask && startServiceTask->state != 0)
        NoteRegistration(false, "the call to HWN failed: " + stats.http.lastError, startServiceTask->traceId);
    for (std::size_t i = 0; i < tasks.size(); ++i)
    {
        if (tasks[i]->state != 0)
        {
            ++tasks[i]->Counters().resetByHttpFailure;
            journal.RecordEvent(kJournalLinkAgent, "reset", tasks[i]->name, "an HWN call failed", tasks[i]->traceId);
        }
        tasks[i]->Reset();
    }
}

void CKemvarAgent::SetCompanyPassword(const std::string& password)
{
    companyPassword.Set(password);
    journal.SetSecret(password);
}

void CKemvarAgent::Log(const std::string& category, const std::string& prefix, const std::string& text)
{
    std::string copy;
    const std::string& shown = ShownText(text, copy);
    if (m_logHolds > 0)
        m_heldLines.push_back({nullptr, category, prefix, shown});
    else
        callback->OnLog(category, MakeLogLine(prefix, shown));
}

void CKemvarAgent::TaskLog(CKemvarAgentTask* task, const std::string& text)
{
    std::string copy;
    const std::string& shown = ShownText(text, copy);
    if (m_logHolds > 0)
        m_heldLines.push_back({task, {}, {}, shown});
    else
        callback->OnTaskLog(task, shown);
}

const std::string& CKemvarAgent::ShownText(const std::string& text, std::string& shown) const
{
    // Copied only in the rare text that holds the password or is too long.
    // A long text without the password is cut from the original, so a
    // message of megabytes is never copied whole for its line; one with it is
    // masked before the cut, so that no part of the password shows.
    if (!companyPassword.In(text))
    {
        if (text.size() <= kMaxLoggedTextBytes)
            return text;
        shown = CutLoggedText(text, text.size());
        return shown;
    }
    shown = text;
    companyPassword.Mask(shown);
    if (shown.size() > kMaxLoggedTextBytes)
        shown = CutLoggedText(shown, text.size());
    return shown;
}

void CKemvarAgent::HoldLogs()
{
    if (m_logHolds++ == 0)
        journal.HoldRecords(true);
}

void CKemvarAgent::ReleaseLogs()
{
    if (m_logHolds == 0 || --m_logHolds > 0)
        return;
    // Swapped out first: a host that logs while it takes a line adds to a new list.
    std::vector<HeldLine> lines;
    lines.swap(m_heldLines);
    for (const HeldLine& line : lines)
    {
        if (line.task)
            callback->OnTaskLog(line.task, line.text);
        else
            callback->OnLog(line.category, MakeLogLine(line.prefix, line.text));
    }
    // A log line may have opened a nested loop that held and released again.
    if (m_logHolds == 0)
        journal.HoldRecords(false);
}

void CKemvarAgent::ShowPosList(const std::vector<TreatmentPosition>& positions)
{
    const int holds = m_logHolds;
    if (holds > 0)
    {
        m_logHolds = 1;
        ReleaseLogs();
    }
    callback->OnPosList(positions);
    if (holds == 0)
        return;
    // Held again as before; HoldLogs holds the journal's records too.
    HoldLogs();
    m_logHolds += holds - 1;
}

CHeldLogs::CHeldLogs(CKemvarAgent& agent)
    : m_agent(agent)
{
    m_agent.HoldLogs();
}

CHeldLogs::~CHeldLogs()
{
    m_agent.ReleaseLogs();
}
