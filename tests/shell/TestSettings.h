#pragma once

#include <string>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A private world for one test: a settings file that keeps every link on
// loopback without fixed ports (the TCP listener on port 0, the broker and
// HWN on ports nobody listens on, the registration retried only hourly), and
// XDG_RUNTIME_DIR, XDG_CONFIG_HOME and HOME in a temporary directory, restored
// afterwards.
class CTestSettings final
{
public:
    CTestSettings();
    ~CTestSettings();

    CTestSettings(const CTestSettings&) = delete;
    CTestSettings& operator=(const CTestSettings&) = delete;

    QString Root() const { return m_root.path(); }
    QString SettingsDirectory() const { return m_root.path() + QStringLiteral("/settings"); }
    std::string IniPath() const;
    QString RuntimeDirectory() const { return m_root.path() + QStringLiteral("/runtime"); }
    QString ConfigHome() const { return m_root.path() + QStringLiteral("/config"); }
    QString Home() const { return m_root.path() + QStringLiteral("/home"); }

private:
    void Override(const char* name, const QString& value);

    QTemporaryDir m_root;
    struct Saved
    {
        const char* name;
        bool wasSet;
        QByteArray value;
    };
    std::vector<Saved> m_saved;
};

// A loopback port that was free a moment ago and has no listener now.
quint16 ClosedLoopbackPort();
