#include "shell/SingleInstance.h"

#include <algorithm>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace
{
constexpr std::chrono::milliseconds kConnectRetryPause{100};
// A request line longer than this is not one of ours; the peer is dropped.
constexpr qint64 kMaxRequestBytes = 1024;

const char* const kUnknownRequestAnswer = "error unknown request";

QString RuntimeDirectory()
{
    // XDG_RUNTIME_DIR, which the start settled (see RuntimeDirectory.h).
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}
}

CSingleInstance::CSingleInstance(const QString& applicationName, QObject* parent)
    : QObject(parent)
    , m_applicationName(applicationName)
    , m_lock(LockPath(applicationName))
{
    // The lock is held for the whole run; only a dead owner makes it stale.
    m_lock.setStaleLockTime(0);
}

CSingleInstance::~CSingleInstance()
{
    if (m_server)
        m_server->close();
}

QString CSingleInstance::LockPath(const QString& applicationName)
{
    return RuntimeDirectory() + QLatin1Char('/') + applicationName + QStringLiteral(".lock");
}

QString CSingleInstance::SocketPath(const QString& applicationName)
{
    return RuntimeDirectory() + QLatin1Char('/') + applicationName + QStringLiteral(".socket");
}

bool CSingleInstance::Claim(QString& error)
{
    if (RuntimeDirectory().isEmpty() || !QDir().mkpath(RuntimeDirectory()))
    {
        error = QStringLiteral("no usable runtime directory for the instance lock");
        return false;
    }
    if (!m_lock.tryLock(0))
    {
        switch (m_lock.error())
        {
        case QLockFile::LockFailedError:
            error = QStringLiteral("another agent of this session holds %1").arg(LockPath(m_applicationName));
            break;
        case QLockFile::PermissionError:
            error = QStringLiteral("cannot create %1: permission denied").arg(LockPath(m_applicationName));
            break;
        default:
            error = QStringLiteral("cannot create %1").arg(LockPath(m_applicationName));
            break;
        }
        return false;
    }

    // Holding the lock makes any socket file left at the path a leftover of a dead agent.
    const QString socketPath = SocketPath(m_applicationName);
    QLocalServer::removeServer(socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath))
    {
        // Still the only agent (the lock says so), just not reachable by a second start.
        error = QStringLiteral("cannot listen on %1: %2").arg(socketPath, m_server->errorString());
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, &CSingleInstance::OnNewConnection);
    return true;
}

void CSingleInstance::OnNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection())
    {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        if (socket->bytesAvailable() > 0)
            OnReadyRead(socket);
    }
}

void CSingleInstance::OnReadyRead(QLocalSocket* socket)
{
    if (!socket->canReadLine())
    {
        if (socket->bytesAvailable() > kMaxRequestBytes)
            socket->abort();
        return;
    }
    const QString request = QString::fromUtf8(socket->readLine(kMaxRequestBytes)).trimmed();
    QString answer = m_handler ? m_handler(request) : QString();
    if (answer.isEmpty())
        answer = QString::fromLatin1(kUnknownRequestAnswer);
    // One request per connection: answer, then close once the answer is out.
    socket->write(answer.toUtf8() + '\n');
    socket->disconnectFromServer();
}

bool CSingleInstance::Ask(const QString& applicationName, const QString& request, QString& answer, QString& error,
                          std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    const QString socketPath = SocketPath(applicationName);
    QLocalSocket socket;
    for (;;)
    {
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1))))
            break;
        if (deadline.hasExpired())
        {
            error = QStringLiteral("no answer on %1: %2").arg(socketPath, socket.errorString());
            return false;
        }
        socket.abort();
        QThread::msleep(static_cast<unsigned long>(kConnectRetryPause.count()));
    }

    socket.write(request.toUtf8() + '\n');
    socket.flush();
    while (!socket.canReadLine())
    {
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0 || !socket.waitForReadyRead(static_cast<int>(std::max<qint64>(remaining, 1))))
        {
            // The agent may have answered and closed in the same breath.
            if (socket.canReadLine())
                break;
            error = QStringLiteral("the running agent did not answer \"%1\"").arg(request);
            return false;
        }
    }
    answer = QString::fromUtf8(socket.readLine()).trimmed();
    return true;
}
