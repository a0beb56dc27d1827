/*
 * Builds a private world in a temporary directory: it creates the directories, points
 * XDG_RUNTIME_DIR, XDG_CONFIG_HOME and HOME at them through Override, which records each earlier
 * value, and writes a settings file. The destructor restores those variables.
 */
#include "tests/shell/TestSettings.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

CTestSettings::CTestSettings()
{
    QDir().mkpath(SettingsDirectory());
    QDir().mkpath(Home());
    QDir().mkpath(ConfigHome());
    QDir().mkpath(RuntimeDirectory());
    // The XDG base directory specification asks for the runtime directory to be readable and
    // writable by its owner only.
    QFile::setPermissions(RuntimeDirectory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Override("XDG_RUNTIME_DIR", RuntimeDirectory());
    Override("XDG_CONFIG_HOME", ConfigHome());
    Override("HOME", Home());

    QFile ini(QString::fromStdString(IniPath()));
    if (ini.open(QIODevice::WriteOnly))
    {
        // Each ClosedLoopbackPort call picks its own port, one for HWN and one for the broker.
        const QString text = QStringLiteral("[HwnTcpService]\r\nip=127.0.0.1\r\nport=0\r\nouterPort=0\r\n"
                                            "[HwnHttpService]\r\nhost=https://127.0.0.1:%1/api/v1\r\n"
                                            "[RobotMqttService]\r\nip=127.0.0.1\r\nport=%2\r\nreconnect-sec=3600\r\n"
                                            "[startService]\r\nreconnect=3600\r\n")
                                 .arg(ClosedLoopbackPort())
                                 .arg(ClosedLoopbackPort());
        ini.write(text.toUtf8());
    }
}

CTestSettings::~CTestSettings()
{
    // Values are restored in reverse order, so if a name was overridden twice, the value from
    // before the first override is the one left.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
    {
        if (it->wasSet)
            qputenv(it->name, it->value);
        else
            qunsetenv(it->name);
    }
}

std::string CTestSettings::IniPath() const
{
    return (SettingsDirectory() + QStringLiteral("/KemvarAgentApp.ini")).toStdString();
}

void CTestSettings::Override(const char* name, const QString& value)
{
    m_saved.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    qputenv(name, value.toUtf8());
}

quint16 ClosedLoopbackPort()
{
    QTcpServer server;
    // Port 0 lets the system pick a free port; the server closes when it is destroyed on return,
    // so nothing listens there afterwards.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}
