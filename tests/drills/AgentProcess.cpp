#include "tests/drills/AgentProcess.h"

#include <csignal>

#include <QProcess>

#include <grp.h>
#include <unistd.h>

#include "tests/support/Wait.h"

namespace
{
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr int kStartLimitMs = 10000;
constexpr int kKillWaitMs = 5000;
}

CAgentProcess::CAgentProcess()
    : m_process(std::make_unique<QProcess>())
{
}

CAgentProcess::~CAgentProcess()
{
    if (m_process->state() != QProcess::NotRunning)
    {
        m_process->kill();
        m_process->waitForFinished(kKillWaitMs);
    }
}

bool CAgentProcess::Start(const std::string& settingsDirectory, bool asNobody)
{
    if (asNobody && ::geteuid() == 0)
    {
        m_process->setChildProcessModifier([] {
            // Between fork and exec: only async-signal-safe calls. A failure
            // ends the child before it runs with the wrong rights.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
                ::_exit(126);
        });
    }
    m_process->start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE),
                     {QStringLiteral("--headless"), QString::fromStdString(settingsDirectory)});
    return m_process->waitForStarted(kStartLimitMs);
}

void CAgentProcess::Collect() const
{
    m_output += m_process->readAllStandardOutput().toStdString();
    m_error += m_process->readAllStandardError().toStdString();
}

bool CAgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    return WaitUntil(
        [&] {
            Collect();
            return m_output.find(text) != std::string::npos;
        },
        limit);
}

bool CAgentProcess::IsRunning() const
{
    return m_process->state() == QProcess::Running;
}

bool CAgentProcess::Terminate(int& status, std::chrono::milliseconds& elapsed, std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(m_process->processId()), SIGTERM);
    const bool finished = WaitUntil([&] { return m_process->state() == QProcess::NotRunning; }, limit);
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Collect();
    status = m_process->exitCode();
    return finished && m_process->exitStatus() == QProcess::NormalExit;
}

std::string CAgentProcess::Output() const
{
    Collect();
    return m_output;
}

std::string CAgentProcess::ErrorOutput() const
{
    Collect();
    return m_error;
}
