/*
 * Manages the autostart desktop entry. The path comes from the config home. The Exec value is
 * built by quoting each argument, doubling percent signs, and then applying the desktop-entry
 * string escapes. Registering writes the whole entry through a save file; checking and removing
 * only look at whether the file exists.
 */
#include "shell/StartupEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace
{
const char* const kStartupSwitch = "/startup";

QString ConfigHome()
{
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and the home directory's .config used instead.
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return configured;
    return QDir::homePath() + QStringLiteral("/.config");
}

// One argument in double quotes, with the characters that keep a meaning
// inside quotes escaped.
QString QuoteArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument)
    {
        // These four characters keep a meaning inside double quotes in an Exec value, so each gets
        // a backslash: a"b becomes "a\"b".
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// The escapes of a string value in a desktop entry.
QString EscapeValue(const QString& text)
{
    QString escaped;
    for (const QChar c : text)
    {
        // Runs after quoting, so a quoting backslash is doubled here: "a\"b" is stored as "a\\"b",
        // which the reader unescapes back before splitting arguments.
        if (c == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else if (c == u'\t')
            escaped += QStringLiteral("\\t");
        else if (c == u'\r')
            escaped += QStringLiteral("\\r");
        else
            escaped += c;
    }
    return escaped;
}
}

QString StartupEntryPath(const QString& applicationName)
{
    return ConfigHome() + QStringLiteral("/autostart/") + applicationName + QStringLiteral(".desktop");
}

bool IsStartupRegistered(const QString& applicationName)
{
    return QFileInfo(StartupEntryPath(applicationName)).isFile();
}

QString StartupExecValue(const QString& executablePath, const QString& settingsDirectory)
{
    // For /opt/x/agent and /home/u/cfg this gives "/opt/x/agent" /startup "/home/u/cfg" before the
    // later steps.
    QString command = QuoteArgument(executablePath) + u' ' + QString::fromLatin1(kStartupSwitch);
    if (!settingsDirectory.isEmpty())
        command += u' ' + QuoteArgument(settingsDirectory);
    // "%" is doubled so that no part of a path reads as a field code.
    command.replace(u'%', QStringLiteral("%%"));
    return EscapeValue(command);
}

bool RegisterStartup(const QString& applicationName, const QString& executablePath,
                     const QString& settingsDirectory)
{
    const QString path = StartupEntryPath(applicationName);
    // The autostart directory is created when missing; if that fails, nothing is written.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Comment=Starts the Kemvar agent at logon\n"
                                         "Exec=%2\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(EscapeValue(applicationName), StartupExecValue(executablePath, settingsDirectory));
    // Written aside and renamed, so a half-written entry never starts anything.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(entry.toUtf8());
    // commit fails if any write failed, and in that case the entry already at the path is left
    // untouched.
    return file.commit();
}

bool UnregisterStartup(const QString& applicationName)
{
    const QString path = StartupEntryPath(applicationName);
    // The result of remove is ignored; success is judged by absence, so an entry that never
    // existed also counts as removed.
    QFile::remove(path);
    return !QFileInfo::exists(path);
}
