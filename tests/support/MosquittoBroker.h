#pragma once

#include <chrono>
#include <memory>
#include <string>

class QProcess;
class QTemporaryDir;

// A real mosquitto broker for integration tests, listening on 127.0.0.1 at a
// port found free when the broker first starts. Stop() and Start() again keep
// that port, so a client sees its broker go away and come back at the same
// address. The destructor kills the broker.
//
//     CMosquittoBroker broker;
//     ASSERT_TRUE(broker.Start()) << broker.Output();
//     host.settings["RobotMqttService/port"] = std::to_string(broker.Port());
class CMosquittoBroker final
{
public:
    CMosquittoBroker();
    ~CMosquittoBroker();

    CMosquittoBroker(const CMosquittoBroker&) = delete;
    CMosquittoBroker& operator=(const CMosquittoBroker&) = delete;

    // Starts the broker and waits, up to `limit`, until it accepts TCP
    // connections. The first start picks a free port (and tries another one if
    // the broker cannot bind it); later starts reuse it. False when the broker
    // exited or never listened; Output() then says why.
    bool Start(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Ends the broker (SIGTERM, then SIGKILL after a bound) and waits for it.
    void Stop();
    bool IsRunning() const;

    // Configuration for the next Start(): `global` lines go before the
    // listener (password_file, acl_file, allow_anonymous, ...; anonymous
    // clients are allowed unless it says otherwise), `listener` lines after
    // it (cafile, certfile, keyfile, require_certificate, ...).
    void SetExtraConfig(std::string global, std::string listener);
    // Readiness is probed by a TCP connect, which a TLS listener takes too.

    // The listening port; 0 before the first successful Start().
    int Port() const { return m_port; }
    // The broker's process id while it runs (to pause it with SIGSTOP), else 0.
    long long ProcessId() const;
    // Everything the broker wrote so far, for failure messages.
    std::string Output() const;

private:
    bool StartOnce(std::chrono::milliseconds limit);
    bool WriteConfig();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    std::string m_globalConfig;
    std::string m_listenerConfig;
    mutable std::string m_output;
};
