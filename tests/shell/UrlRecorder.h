#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Takes the place of the desktop's "open" for a URL scheme in a test.
class CUrlRecorder final : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE void Open(const QUrl& url) { urls.append(url); }

    QList<QUrl> urls;
};
