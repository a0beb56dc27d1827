/*
 * Runs the agent without a window, writing each log line as a formatted record to a stream. Task
 * logs, category logs and position lists all pass through WriteLine into a pending buffer.
 * FlushOutput empties the buffer when the event loop is about to block, when it reaches about 64
 * KiB, or on each line while the agent is not running. Start opens the files and initialises the
 * agent before starting the ticker. Stop undoes this once, and the destructor calls it and then
 * flushes.
 */
#include "shell/HeadlessHost.h"

#include <chrono>

#include <QAbstractEventDispatcher>

#include "core/KemvarAgentTask.h"
#include "shell/HostServices.h"
#include "shell/LogLists.h"

namespace
{
// Log lines are gathered and written when the event loop is about to wait, so
// a relayed request costs one write instead of one per line; a flood is
// written in pieces of about this size.
constexpr std::size_t kOutputFlushBytes = 64 * 1024;
}

CHeadlessHost::CHeadlessHost(std::string iniPath, std::FILE* out, LogFormat format)
    : m_out(out)
    , m_format(format)
    , m_agent(this)
    , m_ticker([this] { m_agent.Tick(); }, [this] { return m_agent.WaitsOnClock(); })
{
    m_profile.SetPath(std::move(iniPath));
    // With no dispatcher yet, lines are written only by size or while the agent is not running.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &CHeadlessHost::FlushOutput);
}

CHeadlessHost::~CHeadlessHost()
{
    Stop();
    FlushOutput();
}

void CHeadlessHost::Start()
{
    std::string journalPath;
    // The startup lines go to the first link list. Because m_running is still false, each one is
    // written at once.
    FilesAtStart(m_profile, journalPath, [this](const std::string& line) { WriteLine(kLinkListNames[0], line); });
    m_agent.Initialize(journalPath);
    m_running = true;
    m_ticker.Start();
}

void CHeadlessHost::Stop()
{
    // This guard lets the destructor call Stop again after an explicit Stop.
    if (!m_running)
        return;
    m_running = false;
    m_ticker.Stop();
    // m_running is already false, so the lines the agent logs while shutting down are written as
    // they come.
    m_agent.Shutdown();
    FlushOutput();
}

void CHeadlessHost::OnTaskLog(CKemvarAgentTask* task, const std::string& text)
{
    WriteLine(task->name, text);
}

void CHeadlessHost::OnLog(const std::string& category, const std::string& text)
{
    WriteLine(kLinkListNames[LinkListForCategory(category)], text);
}

void CHeadlessHost::OnPosList(const std::vector<TreatmentPosition>& positions)
{
    for (const TreatmentPosition& position : positions)
    {
        bool mapped = false;
        // A position with no mapping is shown as "unmapped", and `point` is not used for it.
        const std::string point = m_agent.PosToPoi(position.code, mapped);
        WriteLine(kLinkListNames[0],
                  "pos : " + position.code + " | " + position.name + " | " + (mapped ? point : "unmapped"));
    }
}

std::string CHeadlessHost::ReadProfileString(const std::string& section, const std::string& key,
                                             const std::string& defaultValue)
{
    return m_profile.ReadWriteString(section, key, defaultValue);
}

int CHeadlessHost::ReadProfileInt(const std::string& section, const std::string& key, int defaultValue)
{
    return m_profile.ReadWriteInt(section, key, defaultValue);
}

void CHeadlessHost::WriteLine(const std::string& list, const std::string& text)
{
    AppendLogRecord(m_pendingOutput, m_format, std::chrono::system_clock::now(), list, text);
    // For example, before Start or during shutdown, every line goes straight out.
    if (m_pendingOutput.size() >= kOutputFlushBytes || !m_running)
        FlushOutput();
}

void CHeadlessHost::FlushOutput()
{
    if (m_pendingOutput.empty())
        return;
    std::fwrite(m_pendingOutput.data(), 1, m_pendingOutput.size(), m_out);
    std::fflush(m_out);
    // The buffer is cleared only after the write and flush.
    m_pendingOutput.clear();
}
