/*
 * Runs a mosquitto broker as a child process, with its configuration file in a temporary directory
 * the object owns. Start picks a loopback port once and tries fresh ports if the broker fails to
 * come up; later starts reuse the port. StartOnce writes the configuration, launches the broker
 * and probes the port with TCP connects until it accepts. Output appends the broker's merged
 * output to m_output; StartOnce and Stop call it, so text from earlier runs is kept.
 */
#include "tests/support/MosquittoBroker.h"

#include <cstdlib>
#include <thread>

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace
{
// Debian's broker; KEMVAR_MOSQUITTO overrides it for a broker installed elsewhere.
const char* const kDefaultBrokerProgram = "/usr/sbin/mosquitto";
const char* const kBrokerProgramVariable = "KEMVAR_MOSQUITTO";
const char* const kLoopback = "127.0.0.1";
constexpr int kFreshPortAttempts = 3;
constexpr std::chrono::milliseconds kProbeInterval{50};
constexpr std::chrono::milliseconds kProbeConnectLimit{200};
constexpr std::chrono::milliseconds kStopLimit{5000};

// An empty variable is treated as unset.
QString BrokerProgram()
{
    const char* program = std::getenv(kBrokerProgramVariable);
    return QString::fromLocal8Bit(program && *program ? program : kDefaultBrokerProgram);
}

// Asks the kernel for a free loopback port. Another process may take it before
// the broker binds it; Start() then tries a new one.
int FreeLoopbackPort()
{
    // The server closes when it goes out of scope, which frees the port for the broker. The result
    // is 0 when no port was available.
    QTcpServer server;
    if (!server.listen(QHostAddress(kLoopback), 0))
        return 0;
    return server.serverPort();
}

// A probe that connects is aborted at once; each probe waits at most 200 ms.
bool AcceptsConnections(int port)
{
    QTcpSocket socket;
    socket.connectToHost(kLoopback, static_cast<quint16>(port));
    const bool connected = socket.waitForConnected(static_cast<int>(kProbeConnectLimit.count()));
    socket.abort();
    return connected;
}
}

CMosquittoBroker::CMosquittoBroker()
    : m_dir(std::make_unique<QTemporaryDir>())
{
}

CMosquittoBroker::~CMosquittoBroker()
{
    Stop();
}

bool CMosquittoBroker::Start(std::chrono::milliseconds limit)
{
    // A broker that is already running is left as it is, so new extra configuration is not
    // applied.
    if (IsRunning())
        return true;
    // Once a port is known, even after Stop, only that port is tried, and only once. This keeps
    // clients' address stable.
    if (m_port != 0)
        return StartOnce(limit);
    for (int attempt = 0; attempt < kFreshPortAttempts; ++attempt)
    {
        m_port = FreeLoopbackPort();
        if (m_port != 0 && StartOnce(limit))
            return true;
    }
    // Reset after three failed fresh ports, so a later Start picks fresh ones again.
    m_port = 0;
    return false;
}

bool CMosquittoBroker::StartOnce(std::chrono::milliseconds limit)
{
    if (!WriteConfig())
        return false;
    // Drains what the previous QProcess still holds before it is replaced.
    Output(); // keep what an earlier run wrote
    m_process = std::make_unique<QProcess>();
    // Merging the channels lets the single readAll in Output capture both streams.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(BrokerProgram(), {"-c", m_dir->filePath("mosquitto.conf")});
    if (!m_process->waitForStarted(static_cast<int>(limit.count())))
    {
        m_output += "cannot start " + BrokerProgram().toStdString() + ": " +
                    m_process->errorString().toStdString() + "\n";
        m_process.reset();
        return false;
    }
    // Bounded probe: the broker is ready once its listener accepts a TCP connection.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        // A broker that exits, for example on a port already taken, ends the probe early. Each
        // round costs up to 200 ms of probing plus a 50 ms sleep.
        if (m_process->state() != QProcess::Running)
            break;
        if (AcceptsConnections(m_port))
            return true;
        std::this_thread::sleep_for(kProbeInterval);
    }
    Stop();
    return false;
}

bool CMosquittoBroker::WriteConfig()
{
    if (!m_dir->isValid())
    {
        m_output += "no temporary directory for the broker configuration\n";
        return false;
    }
    QFile file(m_dir->filePath("mosquitto.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    {
        m_output += "cannot write " + file.fileName().toStdString() + "\n";
        return false;
    }
    // The line is added only when the global text never mentions allow_anonymous. The check is a
    // substring search, so any mention counts, even in a comment.
    const std::string anonymous =
        m_globalConfig.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "";
    const std::string config = m_globalConfig + anonymous + "listener " + std::to_string(m_port) + " " + kLoopback +
                               "\n" + m_listenerConfig +
                               "set_tcp_nodelay true\n"
                               "persistence false\n"
                               "log_dest stderr\n";
    file.write(config.data(), static_cast<qint64>(config.size()));
    return true;
}

void CMosquittoBroker::SetExtraConfig(std::string global, std::string listener)
{
    m_globalConfig = std::move(global);
    // A missing final newline is added so the next generated line is not joined onto the last one.
    // The text is used by the next StartOnce, which rewrites the file.
    if (!m_globalConfig.empty() && m_globalConfig.back() != '\n')
        m_globalConfig += '\n';
    m_listenerConfig = std::move(listener);
    if (!m_listenerConfig.empty() && m_listenerConfig.back() != '\n')
        m_listenerConfig += '\n';
}

void CMosquittoBroker::Stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning)
    {
        m_process->terminate();
        if (!m_process->waitForFinished(static_cast<int>(kStopLimit.count())))
        {
            m_process->kill();
            m_process->waitForFinished(static_cast<int>(kStopLimit.count()));
        }
    }
    Output();
    m_process.reset();
}

long long CMosquittoBroker::ProcessId() const
{
    return IsRunning() ? m_process->processId() : 0;
}

bool CMosquittoBroker::IsRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

std::string CMosquittoBroker::Output() const
{
    if (m_process)
    {
        m_process->waitForReadyRead(0); // moves what is waiting in the pipe into the buffer
        m_output += m_process->readAll().toStdString();
    }
    return m_output;
}
