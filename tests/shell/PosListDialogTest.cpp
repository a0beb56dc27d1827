/*
 * Tests CPosListDialog, which lists HWN's positions with their robot points and copies settings
 * lines for the unmapped ones. ClipboardText is checked directly. It writes "posNN=CODE;" lines
 * into free slot numbers and reports through out-lists the slots used, the codes left without a
 * slot and the codes no settings line can hold. A desktop host test opens the dialog modally
 * through OnPosList and drives it from a timer inside the nested event loop. That test checks that
 * ticks and sockets keep running and that copying leaves the dialog open. A last table checks the
 * confirmation text of CopyToClipboard and what the clipboard holds afterwards.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHostAddress>
#include <QFile>
#include <QTableWidget>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "shell/DesktopHost.h"
#include "shell/PosListDialog.h"
#include "tests/shell/QtPrinters.h"
#include "tests/shell/TestSettings.h"

TEST(PosListDialog, ClipboardTextHasALineForEachUnmappedCodeInAFreeSlot)
{
    // Fields in order: code, name, robot point, and whether the code is mapped.
    const PosListRow mapped{QStringLiteral("진료실01"), QStringLiteral("제1진료실"), QStringLiteral("POI_A"), true};
    const PosListRow xray{QStringLiteral("X-RAY"), QStringLiteral("방사선촬영실"), QString(), false};
    const PosListRow desk{QStringLiteral("수납"), QStringLiteral("원무과 수납창구"), QString(), false};
    struct Case
    {
        const char* reason;
        QList<PosListRow> rows;
        std::vector<int> freeSlots;
        QString text;
        QStringList used;
        QStringList leftOut;
        QStringList unfit;
    };
    // A row with only a code, unmapped.
    const auto code = [](const QString& text) { return PosListRow{text, QString(), QString(), false}; };
    // Slot numbers print with two digits (pos02, pos40). A repeated code gets one line. A code
    // with a line break, ";", a tab or a leading blank is unfit and uses no slot, so "X-RAY "
    // still gets the first free slot, 3. A trailing blank is fine.
    const Case cases[] = {
        {"no positions: nothing", {}, {1, 2}, QString(), {}, {}, {}},
        {"every position mapped: nothing", {mapped}, {1, 2}, QString(), {}, {}, {}},
        {"unmapped codes take the free slots in order, mapped ones none", {xray, mapped, desk}, {2, 5, 9},
         QStringLiteral("pos02=X-RAY;\npos05=수납;\n"), {"pos02", "pos05"}, {}, {}},
        {"a code listed twice gets one line", {xray, xray}, {40}, QStringLiteral("pos40=X-RAY;\n"), {"pos40"}, {}, {}},
        {"an empty code gets none", {{QString(), QStringLiteral("no code"), QString(), false}}, {1}, QString(), {}, {},
         {}},
        {"more unmapped codes than free slots", {xray, desk}, {99}, QStringLiteral("pos99=X-RAY;\n"), {"pos99"},
         {QStringLiteral("수납")}, {}},
        // A line break would make lines of its own (a code could write a new
        // HWN host into the file); the read cuts the code at ";" and drops
        // blanks at the value's start, so those lines would never match.
        {"codes no settings line can map get none and use no slot",
         {code("L1\n[HwnHttpService]\nhost=x"), code("A;B"), code(" X"), code("T\tab"), code("X-RAY ")}, {3, 4},
         QStringLiteral("pos03=X-RAY ;\n"), {"pos03"}, {},
         {QStringLiteral("L1\n[HwnHttpService]\nhost=x"), QStringLiteral("A;B"), QStringLiteral(" X"),
          QStringLiteral("T\tab")}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        QStringList used;
        QStringList leftOut;
        QStringList unfit;
        // The three lists are out-parameters filled alongside the returned text.
        EXPECT_EQ(CPosListDialog::ClipboardText(c.rows, c.freeSlots, &used, &leftOut, &unfit), c.text);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(leftOut, c.leftOut);
        EXPECT_EQ(unfit, c.unfit);
    }
}

// The host shows HWN's positions in a modal dialog from inside the agent's
// call, each with its code, name and robot point (or "unmapped") from the
// settings. While it is open the agent keeps ticking and sockets keep being
// served; the operator copies the lines for the unmapped codes (the dialog
// stays open and says what it copied) and closes it with "취소".
TEST(PosListDialog, ShowsTheMappingAndStaysOpenWhileTicksAndSocketsRun)
{
    CTestSettings world;
    {
        QFile ini(QString::fromStdString(world.IniPath()));
        ASSERT_TRUE(ini.open(QIODevice::Append));
        // pos01 maps A1 and pos04 maps another code. pos02 is empty and so free, and pos03 holds
        // text, so it counts as taken.
        ini.write(QStringLiteral("[pos-to-poi]\r\npos01=A1;POI_A\r\npos02=\r\npos03=junk\r\n"
                                 "pos04=진료실01;POI_CHAIR_1\r\n")
                      .toUtf8());
    }
    CDesktopHost host(world.IniPath(), QString());
    host.SetTrayAvailability([] { return true; });
    host.Start();
    // A cleared clipboard makes the copied text the only thing it can hold afterwards.
    QGuiApplication::clipboard()->clear();

    // A loopback echo server; getting "ping" back proves sockets are served while the modal dialog
    // runs.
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
    QString confirmation;
    bool openAfterCopy = false;
    bool timedOut = false;

    // OnPosList blocks until the dialog closes, so all driving happens in this timer, which fires
    // inside the dialog's nested event loop.
    QTimer watcher;
    watcher.setInterval(20);
    int rounds = 0;
    QObject::connect(&watcher, &QTimer::timeout, &watcher, [&] {
        // After 500 rounds of 20 ms (about 10 s) the modal is closed, so OnPosList returns and the
        // test fails rather than hangs.
        if (++rounds > 500)
        {
            timedOut = true;
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
            return;
        }
        // First sight of the dialog: note the tick count, read the table's three columns, and send
        // "ping" to the echo server.
        if (!dialog)
        {
            dialog = qobject_cast<CPosListDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            ticksAtOpen = host.TickCount();
            auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("posList"));
            for (int row = 0; table && row < table->rowCount(); ++row)
                shown.append(table->item(row, 0)->text() + " | " + table->item(row, 1)->text() + " | " +
                             table->item(row, 2)->text());
            client.connectToHost(QHostAddress::LocalHost, echo.serverPort());
            client.write("ping");
            return;
        }
        // Act only after five more ticks and the echo, proving both kept running during the modal
        // loop.
        if (host.TickCount() < ticksAtOpen + 5 || echoed != "ping")
            return;
        // Copy, record clipboard, confirmation and visibility, then "취소" closes the dialog and
        // lets OnPosList return.
        dialog->findChild<QPushButton*>(QStringLiteral("copyButton"))->click();
        clipboardAfterCopy = QGuiApplication::clipboard()->text();
        confirmation = dialog->Confirmation();
        openAfterCopy = dialog->isVisible();
        dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        watcher.stop();
    });
    watcher.start();

    // Returns only once the dialog is closed; B2 has an empty name and no mapping.
    host.OnPosList({{"A1", "첫째"}, {"B2", ""}, {"진료실01", "제1진료실"}, {"X-RAY", "방사선촬영실"}});

    watcher.stop();
    EXPECT_FALSE(timedOut) << "ticks: " << host.TickCount() - ticksAtOpen << ", echoed: " << echoed.constData();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("A1 | 첫째 | POI_A"), QStringLiteral("B2 |  | unmapped"),
                                  QStringLiteral("진료실01 | 제1진료실 | POI_CHAIR_1"),
                                  QStringLiteral("X-RAY | 방사선촬영실 | unmapped")}));
    EXPECT_GE(host.TickCount(), ticksAtOpen + 5);
    EXPECT_EQ(echoed, QByteArray("ping"));
    // pos02 is empty and free; pos03 holds something (if useless), so pos05 is next.
    EXPECT_EQ(clipboardAfterCopy, QStringLiteral("pos02=B2;\npos05=X-RAY;\n"));
    EXPECT_EQ(confirmation, QStringLiteral("Copied 2 lines (pos02, pos05)."));
    EXPECT_TRUE(openAfterCopy);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    host.Stop();
}

// CopyToClipboard must always set a confirmation and must touch the clipboard only when it has
// lines to copy.
TEST(PosListDialog, CopyingSaysWhatItCopied)
{
    const PosListRow mapped{QStringLiteral("A"), QString(), QStringLiteral("POI_A"), true};
    const auto unmapped = [](const char* code) { return PosListRow{QString::fromUtf8(code), QString(), QString(), false}; };
    struct Case
    {
        const char* reason;
        QList<PosListRow> rows;
        std::vector<int> freeSlots;
        QString confirmation;
        QString clipboard; // what the clipboard holds afterwards
    };
    // More than one slot is summarised as first … last. Codes left without a slot are named. Unfit
    // codes are shown with line breaks escaped.
    const Case cases[] = {
        {"no positions", {}, {1}, QStringLiteral("HWN sent no positions: nothing to copy."), QStringLiteral("before")},
        {"all mapped", {mapped}, {1}, QStringLiteral("Every position is mapped: nothing to copy."), QStringLiteral("before")},
        {"one line", {unmapped("B")}, {7}, QStringLiteral("Copied 1 line (pos07)."), QStringLiteral("pos07=B;\n")},
        {"many lines", {unmapped("B"), unmapped("C"), unmapped("D"), unmapped("E")}, {1, 2, 3, 4},
         QStringLiteral("Copied 4 lines (pos01 … pos04)."), QStringLiteral("pos01=B;\npos02=C;\npos03=D;\npos04=E;\n")},
        {"out of slots", {unmapped("B"), unmapped("C")}, {9}, QStringLiteral("Copied 1 line (pos09). No free slot for C."),
         QStringLiteral("pos09=B;\n")},
        {"no slot at all", {unmapped("B")}, {}, QStringLiteral("No free slot for B."), QStringLiteral("before")},
        {"a code no line can map", {unmapped("B"), unmapped("L1\nL2"), unmapped("A;B")}, {5},
         QStringLiteral("Copied 1 line (pos05). No settings line can map L1\\nL2, A;B (a \";\", a control "
                        "character or a blank first)."),
         QStringLiteral("pos05=B;\n")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        // The clipboard is reset to "before" for each case, so a case that copies nothing must
        // leave exactly that.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        CPosListDialog dialog(c.rows, c.freeSlots);
        // The confirmation stays empty until a copy is attempted.
        EXPECT_EQ(dialog.Confirmation(), QString());
        dialog.CopyToClipboard();
        EXPECT_EQ(dialog.Confirmation(), c.confirmation);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);
    }
}
