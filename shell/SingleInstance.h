#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One agent per settings file. The running agent holds a lock file in the
// user's runtime directory and listens on a local socket beside it, both
// named by an instance key made from the application name and the settings
// file's path (InstanceKey); a later start with the same settings file finds
// the lock taken and talks to the running agent instead of opening a second
// window, while a start with another settings file runs beside it.
//
// The channel is a line protocol: the client sends one request line (for
// example "activate"), the agent answers one line and closes. A request
// nobody handles is answered with "error unknown request".
class CSingleInstance final : public QObject
{
    Q_OBJECT

public:
    // Answers one request line (without its line feed) with one answer line.
    using RequestHandler = std::function<QString(const QString& request)>;

    // `instanceKey` names the lock and the socket: InstanceKey(...).
    // `settingsPath`, when given, is the settings file whose directory Claim
    // locks too.
    explicit CSingleInstance(const QString& instanceKey, const QString& settingsPath = QString(),
                             QObject* parent = nullptr);
    ~CSingleInstance() override;

    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // Takes the session lock, then a lock on the settings file's directory,
    // and starts listening. False when another agent of this session holds
    // the first (a lock left by a dead process is taken over), when another
    // agent on the same file holds the second (one that another runtime
    // directory hides from this session: a service beside a login shell), or
    // when the runtime directory is unusable; `error` says which. True with
    // `error` set when this is the only agent but cannot listen: a second
    // start and --status cannot reach it, which the caller tells the operator.
    bool Claim(QString& error);

    void SetRequestHandler(RequestHandler handler) { m_handler = std::move(handler); }

    // "<application name>-<16 hex digits>": the digits are the start of the
    // SHA-256 of the settings file's canonical path (symbolic links and ".."
    // resolved as far as the path exists), so every way of naming one file
    // gives one key, and a file that does not exist yet has one too.
    static QString InstanceKey(const QString& applicationName, const QString& settingsPath);

    // Where the lock and the socket of `instanceKey` live for this user.
    static QString LockPath(const QString& instanceKey);
    static QString SocketPath(const QString& instanceKey);

    // Sends one request to the running agent and waits for its answer line,
    // retrying the connection until `limit` passes (the running agent may be
    // between taking its lock and listening). Blocks; for short-lived clients.
    static bool Ask(const QString& instanceKey, const QString& request, QString& answer, QString& error,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    void OnNewConnection();
    void OnReadyRead(QLocalSocket* socket);

    bool LockSettingsDirectory(QString& error);

    QString m_instanceKey;
    QString m_settingsDirectory;
    int m_directoryLock = -1;
    QLockFile m_lock;
    QLocalServer* m_server = nullptr;
    RequestHandler m_handler;
};
