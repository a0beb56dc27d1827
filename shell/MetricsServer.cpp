/*
 * Serves Prometheus text at /metrics and a short status text at /health from an HTTP server bound
 * to 127.0.0.1. It also parses the --metrics value that chooses the port. Each request is rendered
 * fresh from the agent passed to the constructor.
 */
#include "shell/MetricsServer.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>

#include "core/KemvarAgent.h"
#include "core/MetricsText.h"

namespace
{
const char* const kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";
const char* const kPlainContentType = "text/plain; charset=utf-8";

// Only the exact lowercase name "localhost" or a literal address in the loopback range passes; any
// other host name does not parse as an address and is refused.
bool IsLoopbackName(const std::string& host)
{
    if (host == "localhost")
        return true;
    const QHostAddress address(QString::fromStdString(host));
    return !address.isNull() && address.isLoopback();
}
}

bool ParseMetricsEndpoint(const std::string& value, std::uint16_t& port, std::string& error)
{
    std::string portText = value;
    // The last colon splits host from port, so "[::1]:9100" gives host "::1" once the brackets are
    // dropped. A value with no colon is all port.
    const auto colon = value.rfind(':');
    if (colon != std::string::npos)
    {
        std::string host = value.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (!IsLoopbackName(host))
        {
            error = "the metrics endpoint listens on the loopback interface only, not on " + host;
            return false;
        }
        portText = value.substr(colon + 1);
    }
    // At most five digits, so stoul can neither throw nor overflow here. 65536 to 99999 are
    // refused, and 0 is accepted so that Listen picks a free port.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(portText) > 65535)
    {
        error = "--metrics needs a port number (0-65535), got \"" + value + "\"";
        return false;
    }
    port = static_cast<std::uint16_t>(std::stoul(portText));
    return true;
}

CMetricsServer::CMetricsServer(const CKemvarAgent& agent)
    : m_agent(agent)
    , m_server(std::make_unique<QHttpServer>())
{
    // The routes capture this; the server they belong to is owned by this object and is destroyed
    // with it.
    m_server->route("/metrics", [this] {
        return QHttpServerResponse(kPrometheusContentType, QByteArray::fromStdString(RenderPrometheusMetrics(m_agent)));
    });
    m_server->route("/health", [this] {
        const Json::Value status = StatusSnapshot(m_agent);
        // A healthy agent answers "running", "mqtt connected" and "tcp listening", one per line.
        const std::string body = std::string("running\nmqtt ") +
                                 (status["mqtt"]["connected"].asBool() ? "connected" : "disconnected") + "\ntcp " +
                                 (status["tcp"]["listening"].asBool() ? "listening" : "not listening") + "\n";
        return QHttpServerResponse(kPlainContentType, QByteArray::fromStdString(body));
    });
}

CMetricsServer::~CMetricsServer() = default;

bool CMetricsServer::Listen(std::uint16_t port, std::string& error)
{
    m_port = m_server->listen(QHostAddress(QHostAddress::LocalHost), port);
    if (m_port == 0)
    {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " for metrics";
        return false;
    }
    return true;
}
