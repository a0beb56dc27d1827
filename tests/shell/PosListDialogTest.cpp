#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHostAddress>
#include <QListWidget>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "shell/DesktopHost.h"
#include "shell/PosListDialog.h"
#include "tests/shell/QtPrinters.h"
#include "tests/shell/TestSettings.h"

TEST(PosListDialog, ClipboardTextIsEveryCodeFollowedByALineFeed)
{
    struct Case
    {
        const char* reason;
        QStringList codes;
        QString text;
    };
    const Case cases[] = {
        {"no positions give the empty text", {}, QString()},
        {"two codes, the last line fed too", {QStringLiteral("A1"), QStringLiteral("B2")}, QStringLiteral("A1\nB2\n")},
        {"Korean codes as they are", {QStringLiteral("진료실01")}, QStringLiteral("진료실01\n")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(CPosListDialog::ClipboardText(c.codes), c.text);
    }
}

// The host shows the codes in a modal dialog from inside the agent's call.
// While it is open the agent keeps ticking and sockets keep being served; the
// operator copies (the dialog stays open) and closes it with "취소".
TEST(PosListDialog, StaysOpenWhileTicksAndSocketsRun)
{
    CTestSettings world;
    CDesktopHost host(world.IniPath(), QString());
    host.SetTrayAvailability([] { return true; });
    host.Start();
    QGuiApplication::clipboard()->clear();

    QTcpServer echo;
    ASSERT_TRUE(echo.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&echo, &QTcpServer::newConnection, &echo, [&echo] {
        QTcpSocket* peer = echo.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->write(peer->readAll()); });
    });
    QTcpSocket client;
    QByteArray echoed;
    QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { echoed += client.readAll(); });

    CPosListDialog* dialog = nullptr;
    std::uint64_t ticksAtOpen = 0;
    QStringList shown;
    QString clipboardAfterCopy;
    bool openAfterCopy = false;
    bool timedOut = false;

    QTimer watcher;
    watcher.setInterval(20);
    int rounds = 0;
    QObject::connect(&watcher, &QTimer::timeout, &watcher, [&] {
        if (++rounds > 500)
        {
            timedOut = true;
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
            return;
        }
        if (!dialog)
        {
            dialog = qobject_cast<CPosListDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            ticksAtOpen = host.TickCount();
            auto* list = dialog->findChild<QListWidget*>(QStringLiteral("posList"));
            for (int row = 0; list && row < list->count(); ++row)
                shown.append(list->item(row)->text());
            client.connectToHost(QHostAddress::LocalHost, echo.serverPort());
            client.write("ping");
            return;
        }
        if (host.TickCount() < ticksAtOpen + 5 || echoed != "ping")
            return;
        dialog->findChild<QPushButton*>(QStringLiteral("copyButton"))->click();
        clipboardAfterCopy = QGuiApplication::clipboard()->text();
        openAfterCopy = dialog->isVisible();
        dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        watcher.stop();
    });
    watcher.start();

    host.OnPosList({"A1", "B2", "진료실01"});

    watcher.stop();
    EXPECT_FALSE(timedOut) << "ticks: " << host.TickCount() - ticksAtOpen << ", echoed: " << echoed.constData();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("A1"), QStringLiteral("B2"), QStringLiteral("진료실01")}));
    EXPECT_GE(host.TickCount(), ticksAtOpen + 5);
    EXPECT_EQ(echoed, QByteArray("ping"));
    EXPECT_EQ(clipboardAfterCopy, QStringLiteral("A1\nB2\n진료실01\n"));
    EXPECT_TRUE(openAfterCopy);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    host.Stop();
}
