#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One agent per user session, keyed by the application name. The running
// agent holds a lock file in the user's runtime directory and listens on a
// local socket beside it; a later start finds the lock taken and talks to the
// running agent instead of opening a second window.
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

    explicit CSingleInstance(const QString& applicationName, QObject* parent = nullptr);
    ~CSingleInstance() override;

    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // Takes the session lock and starts listening. False when another agent
    // of this session holds the lock (a lock left by a dead process is taken
    // over) or when the runtime directory is unusable; `error` says which.
    bool Claim(QString& error);

    void SetRequestHandler(RequestHandler handler) { m_handler = std::move(handler); }

    // Where the lock and the socket of `applicationName` live for this user.
    static QString LockPath(const QString& applicationName);
    static QString SocketPath(const QString& applicationName);

    // Sends one request to the running agent and waits for its answer line,
    // retrying the connection until `limit` passes (the running agent may be
    // between taking its lock and listening). Blocks; for short-lived clients.
    static bool Ask(const QString& applicationName, const QString& request, QString& answer, QString& error,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    void OnNewConnection();
    void OnReadyRead(QLocalSocket* socket);

    QString m_applicationName;
    QLockFile m_lock;
    QLocalServer* m_server = nullptr;
    RequestHandler m_handler;
};
