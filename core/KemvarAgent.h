#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/AgentStats.h"
#include "core/Clock.h"
#include "core/Journal.h"
#include "core/KemvarAgentCallback.h"
#include "core/SecretText.h"
#include "hwn/http/HwnHttpService.h"
#include "hwn/tcp/HwnTcpService.h"
#include "robot/RobotMqttService.h"

class CFireCallPatientForTreatmentHwnHttpTask;

// The "pos-to-poi" settings: slots pos01 to pos99 in this section.
inline constexpr const char* kPosToPoiSection = "pos-to-poi";
inline constexpr int kPosToPoiSlots = 99;
// "pos01" for 1.
std::string PosToPoiKey(int slot);
// The robot's point for `posCode` among `slotValues` (the values of pos01 to pos99, as
// CKemvarAgent::PosToPoiSlots reads them), or the code itself (`matched`
// false): for looking up many codes with one read of the settings.
std::string PosToPoi(const std::vector<std::string>& slotValues, const std::string& posCode, bool& matched);
class CKemvarAgentCallback;
class CKemvarAgentTask;

// Holds the agent's log lines for one scope (see CKemvarAgent::HoldLogs).
class CHeldLogs final
{
public:
    explicit CHeldLogs(class CKemvarAgent& agent);
    ~CHeldLogs();
    CHeldLogs(const CHeldLogs&) = delete;
    CHeldLogs& operator=(const CHeldLogs&) = delete;

private:
    CKemvarAgent& m_agent;
};

// The agent: three links, ten tasks, the registration bookkeeping and the tick.
// Everything here runs on one thread, the host's event loop, HWN's HTTP
// transfers included.
class CKemvarAgent final
{
public:
    explicit CKemvarAgent(CKemvarAgentCallback* callback);
    ~CKemvarAgent();

    CKemvarAgent(const CKemvarAgent&) = delete;
    CKemvarAgent& operator=(const CKemvarAgent&) = delete;

    // Opens the links and the message journal on `journalPath` (none when it
    // is empty) and creates the ten tasks; the first tick starts the
    // registration.
    void Initialize(const std::string& journalPath = std::string());
    // Called by the host every 30 ms while WaitsOnClock(), and at least once a
    // second otherwise.
    void Tick();
    // True while a tick has work to do on time: the robot link is down (the
    // reconnect delay runs), the registration with HWN is not done (its retry
    // runs) or a task has a deadline. Otherwise a tick only keeps the broker
    // connection alive, and everything that could change that comes as an
    // event (a message, a connection, an answer, a command).
    bool WaitsOnClock() const;
    // Deletes the tasks, then closes MQTT, the HTTP posters and TCP, in that
    // order, and last the journal, which records their last events.
    void Shutdown();

    // The robot's point of interest for a treatment position code, from the
    // "pos-to-poi" settings, or the code itself when no entry matches.
    std::string PosToPoi(const std::string& posCode);
    // The same, telling whether a slot matched (false: the code came back as it was).
    std::string PosToPoi(const std::string& posCode, bool& matched);
    // The values of the slots pos01 to pos99, read once (see ::PosToPoi).
    std::vector<std::string> PosToPoiSlots();

    // Broadcasts: every task, in list order, each delivery run to completion.
    void BroadcastMqttMessage(const std::string& topic, const Json::Value& message);
    void BroadcastTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message);
    void BroadcastHttpResponse(const Json::Value& response);
    void ResetAllTasks();

    // HWN's company password: from now on masked in every log line and
    // journal record, wherever a peer may have echoed it.
    void SetCompanyPassword(const std::string& password);

    // How an attempt to register with HWN ended, for the operator's figures
    // and as a journal event in the registration's chain `traceId`.
    void NoteRegistration(bool registered, const std::string& why, const std::string& traceId);

    // Writes "prefix : text" to a link list (category "HwnTcp", "HwnHttp",
    // "RobotMqtt") or, with category "", to the general list.
    void Log(const std::string& category, const std::string& prefix, const std::string& text);
    // Writes `text` to the log list of `task`.
    void TaskLog(CKemvarAgentTask* task, const std::string& text);

    // While a link hands a message to the tasks, the lines logged meanwhile
    // wait, so that an answer made on the way leaves first and the bookkeeping
    // comes after it, in the same pass and in the same order. The journal's
    // records are held meanwhile too. Nestable; the outermost release writes
    // the lines, then hands the records to the journal's writer.
    void HoldLogs();
    void ReleaseLogs();

    // Shows the treatment positions through the host, which may open a modal
    // dialog: held lines are written first, and lines logged while the
    // dialog's nested loop runs show at once.
    void ShowPosList(const std::vector<TreatmentPosition>& positions);

    // Monotonic milliseconds; tests replace the clock to step past deadlines.
    std::int64_t NowMs() const { return m_clock(); }
    void SetClock(MonotonicClock clock) { m_clock = std::move(clock); }

    // Members are destroyed in the reverse of this order, so each one is
    // declared after everything it uses: the services write the statistics
    // and log through the callback while they close, and the tasks use the
    // services. Keep new members in line with that.
    CKemvarAgentCallback* const callback;
    CAgentStats stats;
    CJournal journal; // the services record into it while they close
    CSecretText companyPassword;
    CHwnTcpService tcpService;
    std::int64_t lastStartServiceTry = 0; // 0 = never
    bool serviceStarted = false;
    CHwnHttpService httpService;
    CRobotMqttService mqttService;
    std::vector<std::unique_ptr<CKemvarAgentTask>> tasks;
    CKemvarAgentTask* startServiceTask = nullptr;
    CFireCallPatientForTreatmentHwnHttpTask* callPatientTask = nullptr;
    CKemvarAgentTask* treatmentPosTask = nullptr;

private:
    // `text` as a log line shows it: `text` itself, or `shown` holding it
    // with the company password masked and cut at kMaxLoggedTextBytes.
    const std::string& ShownText(const std::string& text, std::string& shown) const;
    // Reads the [Journal] settings and, unless it is turned off, starts the
    // message journal on `path`; one line in the general list says where (or
    // that it is off).
    void OpenJournal(const std::string& path);
    // Tells the operator, once each, of the journal's faults and recoveries.
    void ReportJournalHealth();
    void TickStartService();
    void TickDeadlines();

    struct HeldLine
    {
        CKemvarAgentTask* task; // null for a link or the general list
        std::string category;
        std::string prefix;
        std::string text;
    };

    MonotonicClock m_clock = SteadyClockNowMs;
    bool m_mosquittoInitialised = false;
    int m_logHolds = 0;
    std::vector<HeldLine> m_heldLines;
};
