#include "shell/HeadlessHost.h"

#include <chrono>

#include "core/KemvarAgentTask.h"
#include "core/LocalTime.h"
#include "shell/LogLists.h"

namespace
{
constexpr std::chrono::milliseconds kTickInterval{30};
}

CHeadlessHost::CHeadlessHost(std::string iniPath, std::FILE* out)
    : m_out(out)
    , m_agent(this)
{
    m_profile.SetPath(std::move(iniPath));
    m_tickTimer.setTimerType(Qt::PreciseTimer);
    m_tickTimer.setInterval(kTickInterval);
    connect(&m_tickTimer, &QTimer::timeout, this, [this] { m_agent.Tick(); });
}

CHeadlessHost::~CHeadlessHost()
{
    Stop();
}

void CHeadlessHost::Start()
{
    WriteLine(kLinkListNames[0], "settings : " + m_profile.Path());
    m_agent.Initialize();
    m_running = true;
    m_tickTimer.start();
}

void CHeadlessHost::Stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_tickTimer.stop();
    m_agent.Shutdown();
}

void CHeadlessHost::OnTaskLog(CKemvarAgentTask* task, const std::string& text)
{
    WriteLine(task->name, text);
}

void CHeadlessHost::OnLog(const std::string& category, const std::string& text)
{
    WriteLine(kLinkListNames[LinkListForCategory(category)], text);
}

void CHeadlessHost::OnPosList(const std::vector<std::string>& codes)
{
    for (const std::string& code : codes)
        WriteLine(kLinkListNames[0], code);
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
    const std::string line = LocalTimestampMsText() + " [" + list + "] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), m_out);
    std::fflush(m_out);
}
