#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>

class QProcess;
class QTemporaryDir;

// The real executable, run headless for a drill: its standard output is kept
// line by line, and it is stopped the way a service manager stops it.
class CAgentProcess final
{
public:
    CAgentProcess();
    ~CAgentProcess();

    CAgentProcess(const CAgentProcess&) = delete;
    CAgentProcess& operator=(const CAgentProcess&) = delete;

    // Runs `KemvarAgentApp --headless <settingsDirectory>`; with `asNobody`
    // the process drops to the unprivileged user first, so file permissions
    // bind it even when the tests run as root. False when it did not start.
    bool Start(const std::string& settingsDirectory, bool asNobody = false);

    // The session the agent runs in (its XDG_RUNTIME_DIR), for agents that
    // must meet; by default each process gets a session of its own.
    void SetRuntimeDirectory(const std::string& directory) { m_sharedRuntimeDir = directory; }
    // Runs the executable once with `arguments` (a command that exits, such as
    // --history) and waits for it; returns its exit status, -1 when it did
    // not run or end within the bound. With `outputFile`, its standard output
    // goes there instead of to `output`.
    static int RunCommand(const std::vector<std::string>& arguments, std::string& output, std::string& error,
                          const QString& outputFile = QString());

    // Whether, started by root, the unprivileged user can run the executable
    // at all (a build tree under a private home directory is out of its reach).
    static bool NobodyCanRun();

    // Waits, spinning the event loop, until a line of standard output contains `text`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool IsRunning() const;
    long long Pid() const;

    // Sends `signal` (SIGTERM unless told) and waits up to `limit` for the
    // exit. Returns whether it exited normally within the limit; `status` and
    // `elapsed` say how.
    bool Terminate(int& status, std::chrono::milliseconds& elapsed,
                   std::chrono::milliseconds limit = std::chrono::seconds(11), int signal = SIGTERM);

    // Everything written so far (standard output, then standard error).
    std::string Output() const;
    std::string ErrorOutput() const;

private:
    void Collect() const;

    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTemporaryDir> m_runtimeDir;
    std::string m_sharedRuntimeDir;
    mutable std::string m_output;
    mutable std::string m_error;
};
