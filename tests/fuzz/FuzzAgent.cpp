#include "tests/fuzz/FuzzAgent.h"

#include <string>

#include <QCoreApplication>
#include <QtGlobal>

namespace
{
// Port 1 on loopback: nothing listens there, so a connection is refused at once.
const char* const kRefusingPort = "1";
}

CFuzzAgent::CFuzzAgent(int brokerPort)
    : agent(&host)
{
    host.settings["RobotMqttService/ip"] = "127.0.0.1";
    host.settings["RobotMqttService/port"] = brokerPort > 0 ? std::to_string(brokerPort) : kRefusingPort;
    host.settings["HwnTcpService/ip"] = "127.0.0.1";
    host.settings["HwnTcpService/port"] = "0";
    host.settings["HwnTcpService/outerIp"] = "127.0.0.1";
    host.settings["HwnHttpService/host"] = std::string("https://127.0.0.1:") + kRefusingPort + "/api/v1";
    agent.SetClock([this] { return m_now; });
    // The links' diagnostics (a refused reconnect at every step of the clock)
    // would bury the fuzzer's own report.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

CFuzzAgent::~CFuzzAgent()
{
    agent.Shutdown();
}

void CFuzzAgent::StartInput()
{
    host.Clear();
    host.settingsRead.clear();
    agent.ResetAllTasks();
}

void CFuzzAgent::TickOnce()
{
    agent.Tick();
    QCoreApplication::processEvents();
}
