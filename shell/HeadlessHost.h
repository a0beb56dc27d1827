#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <QObject>

#include "core/KemvarAgent.h"
#include "core/KemvarAgentCallback.h"
#include "core/PrivateProfile.h"
#include "shell/AgentTicker.h"
#include "shell/LogFormat.h"

// Runs the agent without a window: every log line goes to standard output as
// "<local time> [<list>] <text>" (or as one JSON object per record, see
// LogFormat), settings come from the INI file. Lines are
// written in batches whenever the event loop goes idle (and at once outside
// the running agent, before Start and after Stop).
class CHeadlessHost final : public QObject, public CKemvarAgentCallback
{
    Q_OBJECT

public:
    CHeadlessHost(std::string iniPath, std::FILE* out, LogFormat format = LogFormat::Text);
    ~CHeadlessHost() override;

    // Opens the links and starts the tick.
    void Start();
    // Stops the tick and shuts the agent down in order.
    void Stop();

    CKemvarAgent& Agent() { return m_agent; }

    void OnTaskLog(CKemvarAgentTask* task, const std::string& text) override;
    void OnLog(const std::string& category, const std::string& text) override;
    // Writes one General line per position: "pos : <code> | <name> | <robot point or unmapped>".
    void OnPosList(const std::vector<TreatmentPosition>& positions) override;
    std::string ReadProfileString(const std::string& section, const std::string& key,
                                  const std::string& defaultValue) override;
    int ReadProfileInt(const std::string& section, const std::string& key, int defaultValue) override;

private:
    void WriteLine(const std::string& list, const std::string& text);
    void FlushOutput();

    std::FILE* m_out;
    const LogFormat m_format;
    std::string m_pendingOutput;
    CPrivateProfile m_profile;
    CKemvarAgent m_agent;
    CAgentTicker m_ticker;
    bool m_running = false;
};
