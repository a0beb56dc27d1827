/*
 * Runs the agent executable through QProcess for drills, and gives each instance a temporary
 * runtime directory so each agent has its own session unless one is shared. Start sets the
 * environment and can drop the child to an unprivileged user before exec. Collect appends whatever
 * QProcess has buffered to mutable strings, and WaitForOutput, Terminate, Output and ErrorOutput
 * call it, so output builds up over the object's life. The static helpers start separate
 * short-lived processes. The destructor kills a child that is still running.
 */
#include "tests/drills/AgentProcess.h"

#include <csignal>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <grp.h>
#include <unistd.h>

#include "tests/support/Wait.h"

namespace
{
// Ids the child drops to when started as root.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// Bounds both starting and finishing of a process.
constexpr int kStartLimitMs = 10000;
constexpr int kKillWaitMs = 5000;
}

// The temporary directory exists from construction, so Start can hand it out at once.
CAgentProcess::CAgentProcess()
    : m_process(std::make_unique<QProcess>())
    , m_runtimeDir(std::make_unique<QTemporaryDir>())
{
}

CAgentProcess::~CAgentProcess()
{
    // A bounded wait after kill, so that teardown cannot hang on a stuck child.
    if (m_process->state() != QProcess::NotRunning)
    {
        m_process->kill();
        m_process->waitForFinished(kKillWaitMs);
    }
}

namespace
{
// Between fork and exec: only async-signal-safe calls. A failure ends the
// child before it runs with the wrong rights.
void BecomeNobody()
{
    // Supplementary groups go first, then the group, then the user. Once setuid succeeds, the
    // process cannot change groups any more.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
        ::_exit(126);
}
}

bool CAgentProcess::NobodyCanRun()
{
    // Only root can switch users, so the answer is false for anyone else.
    if (::geteuid() != 0)
        return false;
    QProcess probe;
    probe.setChildProcessModifier(BecomeNobody);
    probe.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), {QStringLiteral("--version")});
    return probe.waitForStarted(kStartLimitMs) && probe.waitForFinished(kStartLimitMs) &&
           probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

int CAgentProcess::RunCommand(const std::vector<std::string>& arguments, std::string& output, std::string& error,
                              const QString& outputFile)
{
    QProcess process;
    QStringList list;
    for (const std::string& argument : arguments)
        list << QString::fromStdString(argument);
    if (!outputFile.isEmpty())
        process.setStandardOutputFile(outputFile);
    process.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE), list);
    // If the command does not start or end in time, it is killed and reaped, and -1 is returned.
    if (!process.waitForStarted(kStartLimitMs) || !process.waitForFinished(kStartLimitMs))
    {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    // With an output file, standard output went there, so output comes back empty.
    output = process.readAllStandardOutput().toStdString();
    error = process.readAllStandardError().toStdString();
    // A crash also gives -1, the same as a timeout.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool CAgentProcess::Start(const std::string& settingsDirectory, bool asNobody)
{
    // The user is dropped only when the tests run as root. Otherwise asNobody has no effect.
    if (asNobody && ::geteuid() == 0)
    {
        // The unprivileged agent must own its runtime directory.
        ::chown(m_runtimeDir->path().toLocal8Bit().constData(), kNobody, kNogroup);
        m_process->setChildProcessModifier(BecomeNobody);
    }
    // The test's environment as it is now (SSL_CERT_FILE, sanitizer options).
    // One agent per session is allowed, found by a lock in the session's
    // runtime directory: each drill's agent gets a session of its own, so
    // drills running side by side (and a desktop agent) do not meet.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A shared directory set through SetRuntimeDirectory wins over this instance's own.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_sharedRuntimeDir.empty()
                                                              ? m_runtimeDir->path()
                                                              : QString::fromStdString(m_sharedRuntimeDir));
    m_process->setProcessEnvironment(environment);
    m_process->start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE),
                     {QStringLiteral("--headless"), QString::fromStdString(settingsDirectory)});
    // Success means only that the process started. Readiness is awaited through WaitForOutput.
    return m_process->waitForStarted(kStartLimitMs);
}

void CAgentProcess::Collect() const
{
    // Appends rather than assigns, because each read empties QProcess's buffer.
    m_output += m_process->readAllStandardOutput().toStdString();
    m_error += m_process->readAllStandardError().toStdString();
}

bool CAgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    return WaitUntil(
        [&] {
            Collect();
            // The search covers all output collected so far, including text from before this call.
            return m_output.find(text) != std::string::npos;
        },
        limit);
}

bool CAgentProcess::IsRunning() const
{
    return m_process->state() == QProcess::Running;
}

bool CAgentProcess::Terminate(int& status, std::chrono::milliseconds& elapsed, std::chrono::milliseconds limit,
                              int signal)
{
    const auto start = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(m_process->processId()), signal);
    // Counts from before the signal, so the time spent waiting is included in elapsed.
    const bool finished = WaitUntil([&] { return m_process->state() == QProcess::NotRunning; }, limit);
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Collect();
    status = m_process->exitCode();
    // A child ended by a signal finishes but is not a normal exit, so the result is false.
    return finished && m_process->exitStatus() == QProcess::NormalExit;
}

long long CAgentProcess::Pid() const
{
    return m_process->processId();
}

std::string CAgentProcess::Output() const
{
    // Collects first, so the text includes anything written since the last read.
    Collect();
    return m_output;
}

std::string CAgentProcess::ErrorOutput() const
{
    Collect();
    return m_error;
}
