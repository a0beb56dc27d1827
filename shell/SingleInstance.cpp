#include "shell/SingleInstance.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace
{
constexpr std::chrono::milliseconds kConnectRetryPause{100};
// A request line longer than this is not one of ours; the peer is dropped.
constexpr qint64 kMaxRequestBytes = 1024;
// 64 bits of the path's digest: enough that two settings files never meet,
// short enough that the socket path stays far below the system's limit.
constexpr int kInstanceKeyDigits = 16;

const char* const kUnknownRequestAnswer = "error unknown request";

QString RuntimeDirectory()
{
    // XDG_RUNTIME_DIR, which the start settled (see RuntimeDirectory.h).
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

// Why a connection failed, in the operator's terms: Qt calls a socket that
// does not exist an "Invalid name".
QString ConnectFailureText(const QLocalSocket& socket)
{
    switch (socket.error())
    {
    case QLocalSocket::ServerNotFoundError:
        return QStringLiteral("no such socket");
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("nothing listens on it (an agent that was killed leaves its socket behind)");
    default:
        return socket.errorString();
    }
}
}

CSingleInstance::CSingleInstance(const QString& instanceKey, const QString& settingsPath, QObject* parent)
    : QObject(parent)
    , m_instanceKey(instanceKey)
    , m_settingsDirectory(settingsPath.isEmpty() ? QString() : QFileInfo(settingsPath).absolutePath())
    , m_lock(LockPath(instanceKey))
{
    // The lock is held for the whole run; only a dead owner makes it stale.
    m_lock.setStaleLockTime(0);
}

CSingleInstance::~CSingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_directoryLock >= 0)
        ::close(m_directoryLock);
}

bool CSingleInstance::LockSettingsDirectory(QString& error)
{
    if (m_settingsDirectory.isEmpty())
        return true;
    const int fd = ::open(QFile::encodeName(m_settingsDirectory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true; // no directory yet: no file there for two agents to share
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    {
        m_directoryLock = fd;
        return true;
    }
    const int code = errno;
    ::close(fd);
    if (code != EWOULDBLOCK)
        return true; // a file system without such locks: the session's lock alone
    error = QStringLiteral("another agent with this settings file runs (it holds a lock on %1, from another "
                           "runtime directory than this start's)")
                .arg(m_settingsDirectory);
    return false;
}

QString CSingleInstance::InstanceKey(const QString& applicationName, const QString& settingsPath)
{
    // The deepest part of the path that exists is resolved; the rest is
    // added as written (made absolute and cleaned).
    const QFileInfo file(settingsPath);
    QString canonical = file.canonicalFilePath();
    if (canonical.isEmpty())
    {
        const QString directory = QFileInfo(file.absolutePath()).canonicalFilePath();
        canonical = directory.isEmpty() ? QDir::cleanPath(file.absoluteFilePath())
                                        : directory + QLatin1Char('/') + file.fileName();
    }
    const QByteArray digest = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256);
    return applicationName + QLatin1Char('-') + QString::fromLatin1(digest.toHex().left(kInstanceKeyDigits));
}

QString CSingleInstance::LockPath(const QString& instanceKey)
{
    return RuntimeDirectory() + QLatin1Char('/') + instanceKey + QStringLiteral(".lock");
}

QString CSingleInstance::SocketPath(const QString& instanceKey)
{
    return RuntimeDirectory() + QLatin1Char('/') + instanceKey + QStringLiteral(".socket");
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
            error = QStringLiteral("another agent with this settings file holds %1").arg(LockPath(m_instanceKey));
            break;
        case QLockFile::PermissionError:
            error = QStringLiteral("cannot create %1: permission denied").arg(LockPath(m_instanceKey));
            break;
        default:
            error = QStringLiteral("cannot create %1").arg(LockPath(m_instanceKey));
            break;
        }
        return false;
    }
    if (!LockSettingsDirectory(error))
    {
        m_lock.unlock();
        return false;
    }

    // Holding the lock makes any socket file left at the path a leftover of a dead agent.
    const QString socketPath = SocketPath(m_instanceKey);
    QLocalServer::removeServer(socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath))
    {
        // Still the only agent (the lock says so), just not reachable by a second start.
        error = QStringLiteral("cannot listen on %1: %2; --status and a second start cannot reach this agent")
                    .arg(socketPath, m_server->errorString());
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

bool CSingleInstance::Ask(const QString& instanceKey, const QString& request, QString& answer, QString& error,
                          std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    const QString socketPath = SocketPath(instanceKey);
    QLocalSocket socket;
    for (;;)
    {
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1))))
            break;
        if (deadline.hasExpired())
        {
            error = QStringLiteral("no answer on %1: %2").arg(socketPath, ConnectFailureText(socket));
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
