#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CKemvarAgent;
class QHttpServer;

// The opt-in metrics endpoint: Prometheus text at /metrics and a liveness
// answer at /health, on the loopback interface only. Runs on the agent's
// thread, so it reads the agent's counters without locks.
class CMetricsServer final
{
public:
    explicit CMetricsServer(const CKemvarAgent& agent);
    ~CMetricsServer();

    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    // Listens on 127.0.0.1:`port` (0 picks a free port). False with `error` set
    // when the port cannot be had.
    bool Listen(std::uint16_t port, std::string& error);
    std::uint16_t Port() const { return m_port; }

private:
    const CKemvarAgent& m_agent;
    std::unique_ptr<QHttpServer> m_server;
    std::uint16_t m_port = 0;
};

// Parses the value of --metrics: "PORT" or "HOST:PORT" where HOST is a
// loopback name. False with `error` set for anything else: the endpoint is
// never offered beyond this machine.
bool ParseMetricsEndpoint(const std::string& value, std::uint16_t& port, std::string& error);
