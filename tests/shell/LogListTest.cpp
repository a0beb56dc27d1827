#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <QApplication>
#include <QDateTime>
#include <QFontMetricsF>
#include <QImage>
#include <QKeySequence>
#include <QScrollBar>
#include <QString>
#include <QTest>
#include <QTextLayout>

#include "shell/LogListModel.h"
#include "shell/LogLists.h"
#include "shell/LogView.h"
#include "tests/shell/QtPrinters.h"
#include "tests/support/Wait.h"

namespace
{
QString LineText(int n)
{
    return QStringLiteral("line %1").arg(n);
}

void AppendLines(CLogListModel& model, int from, int to)
{
    for (int n = from; n <= to; ++n)
        model.Append(LineText(n));
}

// Lets the view run the layout it deferred, paint, and grow its grid to the
// rows the paint measured (which it does after the paint).
void Settle(QListView& view)
{
    for (int round = 0; round < 2; ++round)
    {
        QApplication::processEvents();
        view.doItemsLayout();
        view.viewport()->repaint();
        QApplication::processEvents();
    }
}
}

TEST(LogList, KeepsAtMostItsLimitDroppingTheOldestFirst)
{
    struct Case
    {
        const char* reason;
        int limit;
        std::vector<int> batches; // lines appended before each flush
        int firstKept;
        int lastKept;
    };
    const Case cases[] = {
        {"the 1000th link line removes the first", kLinkListLineLimit, {999, 1}, 2, 1000},
        {"the 300th task line removes the first", kTaskListLineLimit, {299, 1}, 2, 300},
        {"a full list stays full", kTaskListLineLimit, {299}, 1, 299},
        {"one batch larger than the list keeps its newest lines", kLinkListLineLimit, {2500}, 1502, 2500},
        {"a flood across batches keeps the newest lines", kTaskListLineLimit, {1000, 7, 1000}, 1709, 2007},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        CLogListModel model(c.limit);
        int next = 1;
        for (const int count : c.batches)
        {
            AppendLines(model, next, next + count - 1);
            next += count;
            model.Flush();
        }
        ASSERT_EQ(model.rowCount(), c.lastKept - c.firstKept + 1);
        EXPECT_EQ(model.Line(0), LineText(c.firstKept));
        EXPECT_EQ(model.Line(model.rowCount() - 1), LineText(c.lastKept));
        EXPECT_EQ(model.ShownText(0), LineText(c.firstKept));
        EXPECT_TRUE(model.data(model.index(0)).toString().endsWith(QStringLiteral("  ") + LineText(c.firstKept)));
    }
}

// A row shows the local time the line was logged and the text compacted onto
// one line; the whole text stays for the popup.
TEST(LogList, RowsShowTheirLocalTimeAndTheCompactedText)
{
    CLogListModel model(kLinkListLineLimit);
    const QString message = QStringLiteral("publish : {\n\t\"result\" : \"OK\"\n}");
    const std::int64_t loggedAt = 1797093055630LL;
    model.Append(message, loggedAt);
    model.Append(QStringLiteral("\nstarts with a break"), loggedAt + 1000);
    model.Flush();
    const QString time = QDateTime::fromMSecsSinceEpoch(loggedAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    EXPECT_EQ(model.data(model.index(0)).toString(), time + QStringLiteral("  publish : {\"result\" : \"OK\"}"));
    EXPECT_EQ(model.Line(0), message) << "the double-click shows the whole text";
    EXPECT_EQ(model.LoggedAtMs(0), loggedAt);
    EXPECT_EQ(model.ShownText(1), QStringLiteral("starts with a break"));

    // A line without a time of its own takes the moment it was appended.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    model.Append(QStringLiteral("now"));
    model.Flush();
    EXPECT_GE(model.LoggedAtMs(2), before);
    EXPECT_LE(model.LoggedAtMs(2), QDateTime::currentMSecsSinceEpoch());
}

// The toggle hides the MQTT library's packet lines in place: they stay in the
// list (and count towards its limit), and come back when the toggle is off.
TEST(LogList, LibraryChatterCanBeHiddenAndShownAgain)
{
    CLogListModel model(10);
    const QStringList lines = {
        QStringLiteral(" : connection success"),
        QStringLiteral("log : Client kemvar agent sending CONNECT"),
        QStringLiteral("log : Client kemvar agent received CONNACK (0)"),
        QStringLiteral("subscribe : {\"id\":\"request/echoMessage\"}"),
        QStringLiteral("log : Client kemvar agent sending PINGREQ"),
        QStringLiteral("log : Client kemvar agent received PINGRESP"),
        QStringLiteral("publish : {\n\t\"result\" : \"OK\"\n}"),
    };
    for (const QString& line : lines)
        model.Append(line);
    model.Flush();
    ASSERT_EQ(model.rowCount(), 7) << "off by default";

    model.SetHideChatter(true);
    QStringList shown;
    for (int row = 0; row < model.rowCount(); ++row)
        shown.append(model.Line(row));
    EXPECT_EQ(shown, (QStringList{lines[0], lines[3], lines[6]}));

    // New lines while hidden: chatter gets no row; the limit counts every line.
    for (int n = 0; n < 4; ++n)
    {
        model.Append(QStringLiteral("log : Client kemvar agent sending PINGREQ"));
        model.Append(QStringLiteral("echo %1").arg(n));
    }
    model.Flush();
    EXPECT_EQ(model.LineCount(), 10);
    shown.clear();
    for (int row = 0; row < model.rowCount(); ++row)
        shown.append(model.Line(row));
    EXPECT_EQ(shown, (QStringList{lines[6], "echo 0", "echo 1", "echo 2", "echo 3"}));

    model.SetHideChatter(false);
    EXPECT_EQ(model.rowCount(), 10);
    EXPECT_EQ(model.Line(0), lines[5]);
}

TEST(LogList, QueuedLinesShowWithoutAnExplicitFlush)
{
    CLogListModel model(kLinkListLineLimit);
    model.Append(QStringLiteral("first"));
    model.Append(QStringLiteral("second"));
    EXPECT_EQ(model.rowCount(), 0) << "lines wait for the batch";
    ASSERT_TRUE(WaitUntil([&] { return model.rowCount() == 2; }));
    EXPECT_EQ(model.Line(1), QStringLiteral("second"));
    EXPECT_EQ(model.PendingCount(), 0);
}

class LogViewTest : public ::testing::Test
{
protected:
    LogViewTest()
        : model(kLinkListLineLimit)
        , view(&model)
    {
        view.resize(400, 200);
        view.show();
    }

    QString TopLine()
    {
        const QModelIndex top = view.indexAt(QPoint(2, 2));
        return top.isValid() ? model.Line(top.row()) : QString();
    }

    CLogListModel model;
    CLogView view;
};

TEST_F(LogViewTest, EveryLineOfABatchIsShown)
{
    AppendLines(model, 1, 5);
    model.Flush();
    Settle(view);
    for (int row = 0; row < 5; ++row)
    {
        SCOPED_TRACE(row);
        const QRect rect = view.visualRect(model.index(row));
        EXPECT_TRUE(rect.isValid());
        EXPECT_EQ(view.indexAt(rect.center()).row(), row);
    }
}

TEST_F(LogViewTest, NewLinesDoNotMoveTheView)
{
    AppendLines(model, 1, 50);
    model.Flush();
    Settle(view);
    view.scrollTo(model.index(20), QAbstractItemView::PositionAtTop);
    Settle(view);
    ASSERT_EQ(TopLine(), LineText(21));

    AppendLines(model, 51, 400);
    model.Flush();
    Settle(view);
    EXPECT_EQ(TopLine(), LineText(21));
}

TEST_F(LogViewTest, KeysThatMoveTheSelectedLineBringItIntoView)
{
    AppendLines(model, 1, 100);
    model.Flush();
    Settle(view);
    view.setCurrentIndex(model.index(0));
    const auto currentIsShown = [&] { return view.viewport()->rect().contains(view.visualRect(view.currentIndex())); };
    const struct
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int row;
    } steps[] = {
        {Qt::Key_End, Qt::ControlModifier, 99}, {Qt::Key_Home, Qt::NoModifier, 0},
        {Qt::Key_PageDown, Qt::NoModifier, -1}, {Qt::Key_End, Qt::NoModifier, 99},
        {Qt::Key_Up, Qt::NoModifier, 98},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(QKeySequence(step.key | step.modifiers).toString().toStdString());
        QTest::keyClick(&view, step.key, step.modifiers);
        Settle(view);
        if (step.row >= 0)
        {
            EXPECT_EQ(view.currentIndex().row(), step.row);
        }
        EXPECT_TRUE(currentIsShown());
    }
    // Lines arriving afterwards still leave the view alone.
    const QString top = TopLine();
    AppendLines(model, 101, 150);
    model.Flush();
    Settle(view);
    EXPECT_EQ(TopLine(), top);
}

TEST_F(LogViewTest, DroppingOldLinesKeepsTheShownLinesInPlace)
{
    AppendLines(model, 1, kLinkListLineLimit);
    model.Flush();
    Settle(view);
    view.scrollTo(model.index(500), QAbstractItemView::PositionAtTop);
    Settle(view);
    ASSERT_EQ(TopLine(), LineText(501));

    AppendLines(model, kLinkListLineLimit + 1, kLinkListLineLimit + 100);
    model.Flush();
    Settle(view);
    EXPECT_EQ(model.Line(0), LineText(101));
    EXPECT_EQ(TopLine(), LineText(501)) << "the view followed the lines it showed";
}

// Hiding the library's chatter, or showing it again, keeps the line that was
// at the top there; a chatter line at the top gives way to the next one shown.
TEST_F(LogViewTest, HidingChatterKeepsTheTopLineInPlace)
{
    const QString chatter = QStringLiteral("log : Client kemvar agent sending PINGREQ");
    for (int n = 1; n <= 300; ++n)
        model.Append(n % 3 == 0 ? chatter : LineText(n));
    model.Flush();
    Settle(view);
    const struct
    {
        int topRow;       // scrolled to the top, chatter shown
        QString hidden;   // the top line once it is hidden
    } cases[] = {
        {99, LineText(100)},
        {98, LineText(100)}, // line 99 is chatter
        {0, LineText(1)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.topRow);
        view.scrollTo(model.index(c.topRow), QAbstractItemView::PositionAtTop);
        Settle(view);
        view.LogModel()->SetHideChatter(true);
        Settle(view);
        EXPECT_EQ(TopLine(), c.hidden);
        view.LogModel()->SetHideChatter(false);
        Settle(view);
        EXPECT_EQ(TopLine(), c.hidden) << "shown again, the view stays on that line";
    }
}

TEST_F(LogViewTest, HorizontalRangeGrowsWithTheWidestLineAndNeverNarrows)
{
    AppendLines(model, 1, 3);
    model.Flush();
    Settle(view);
    EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0) << "short lines fit";

    model.Append(QString(300, u'가'));
    model.Flush();
    Settle(view);
    const int range = view.horizontalScrollBar()->maximum();
    EXPECT_GT(range, 0) << "a long line can be scrolled to";

    // The long line goes out of the list; the range stays (it can only grow,
    // by the width the vertical scroll bar takes once the lines overflow).
    AppendLines(model, 4, 4 + kLinkListLineLimit);
    model.Flush();
    Settle(view);
    EXPECT_GE(view.horizontalScrollBar()->maximum(), range);
}

// A row is measured when it first shows: a wide row below the view widens the
// range only once the operator scrolls down to it.
TEST_F(LogViewTest, RowsAreMeasuredWhenTheyShow)
{
    AppendLines(model, 1, 200);
    model.Append(QStringLiteral("wide ") + QString(400, u'x'));
    model.Flush();
    Settle(view);
    EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0) << "the wide row has not shown yet";

    view.scrollToBottom();
    Settle(view);
    EXPECT_GT(view.horizontalScrollBar()->maximum(), 0) << "shown, it can be scrolled to";
    EXPECT_GE(view.WidestLine(), QFontMetricsF(view.font()).horizontalAdvance(QString(400, u'x')));
}

// A message logged over several lines widens the view by its compacted row,
// time included.
TEST_F(LogViewTest, CompactedMessageWidensTheViewByItsRow)
{
    model.Append(QStringLiteral("publish : {\n\t\"a\" : \"") + QString(300, u'가') + QStringLiteral("\"\n}"));
    model.Flush();
    Settle(view);
    const QFontMetricsF metrics(view.font());
    EXPECT_GE(view.WidestLine(),
              metrics.horizontalAdvance(QStringLiteral("publish : {\"a\" : \"") + QString(300, u'가') + "\"}"));
    EXPECT_GT(view.horizontalScrollBar()->maximum(), 0);
}

// Rows are tall enough for a line of Korean with underscores: a first row of
// Latin text alone (which the view asks for the size of every row) must not
// leave the Hangul rows below too short, and the underscores of "PAT_ID" beside
// Hangul are drawn, not cut off at the row's bottom.
TEST_F(LogViewTest, RowsAreTallEnoughForKoreanAndUnderscores)
{
    QTextLayout layout(QStringLiteral("\"PAT_NM\" : \"테스트일\" gjpqy_"), view.font());
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    ASSERT_TRUE(line.isValid());
    ASSERT_GT(line.height(), QFontMetricsF(view.font()).height()) << "Hangul comes from a taller fallback font";
    const std::int64_t at = 1797093055630LL;
    model.Append(QStringLiteral("settings : /home/nurse/KemvarAgentApp.ini"), at);
    model.Append(QStringLiteral("response : {\"PAT_ID\" : \"테스트일\"}"), at);
    model.Append(QStringLiteral("response : {\"PAT ID\" : \"테스트일\"}"), at);
    model.Flush();
    Settle(view);
    const QRect first = view.visualRect(model.index(1));
    const QRect second = view.visualRect(model.index(2));
    EXPECT_GE(first.height(), std::ceil(line.height()));
    EXPECT_EQ(view.RowHeight(), first.height());
    EXPECT_EQ(view.visualRect(model.index(0)).height(), first.height());

    // The two rows differ only in the underscore, which must leave ink.
    const QImage image = view.viewport()->grab().toImage();
    EXPECT_NE(image.copy(first), image.copy(second.x(), second.y(), first.width(), first.height()))
        << "the underscore is drawn";
    // Nothing is cut at the bottom: the row's last line of pixels is blank.
    const int right = std::min(first.right(), image.width() - 1);
    const QRgb background = image.pixel(right, first.bottom());
    for (int x = first.left(); x < right; ++x)
        ASSERT_EQ(image.pixel(x, first.bottom()), background) << "ink at the bottom edge, x " << x;
}

// A row is laid out only as far as it can be seen, and further once the
// operator scrolls to the right; a short row is laid out whole.
TEST_F(LogViewTest, RowsAreLaidOutAsFarAsTheyCanBeSeen)
{
    const QString longText = QStringLiteral("publish : {") + QString(2000 - 12, u'x') + u'}';
    model.Append(longText);
    model.Append(QStringLiteral("short 가나다"));
    model.Flush();
    Settle(view);
    const QString first = view.RowText(0).text();
    EXPECT_LT(first.size(), 400) << "a 2,000-character row, laid out only past the right edge";
    EXPECT_TRUE(first.endsWith(QStringLiteral("x"))) << "cut within the text";
    const qreal laidOut = QFontMetricsF(view.font()).horizontalAdvance(first);
    EXPECT_GE(laidOut, view.viewport()->width()) << "past the right edge";
    EXPECT_TRUE(view.RowText(1).text().endsWith(QStringLiteral("  short 가나다")));

    view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->maximum());
    Settle(view);
    view.viewport()->repaint();
    EXPECT_TRUE(view.RowText(0).text().endsWith(QStringLiteral("xx}"))) << "scrolled to the end: laid out whole";

    // Hangul and other scripts are measured by the font, and a cut never splits a pair.
    EXPECT_EQ(view.CharactersWithin(QStringLiteral("가나다라"), 1e6), 4);
    EXPECT_EQ(view.CharactersWithin(QStringLiteral("가나다라"), 0), 0);
    const QString pair = QStringLiteral("a") + QChar(0xD83D) + QChar(0xDE00) + QStringLiteral("b"); // a, U+1F600, b
    const qsizetype cut = view.CharactersWithin(pair, QFontMetricsF(view.font()).horizontalAdvance(u'a') + 0.5);
    EXPECT_NE(cut, 2) << "not between the two halves of a surrogate pair";
}

// The view adds up a table of ASCII advances instead of laying out each line;
// the result must stay what a text layout gives (kerning aside), for ASCII
// and for other scripts.
TEST_F(LogViewTest, ShownWidthMatchesTheTextLayout)
{
    const QFontMetricsF metrics(view.font());
    struct Case
    {
        QString line;
        QString shown;
    };
    const Case cases[] = {
        {QString(), QString()},
        {QStringLiteral("2026-12-12 16:30:55.630 subscribe : {\"id\":\"request/checkPatient\",\"correlationId\":\"7\"}"),
         QStringLiteral("2026-12-12 16:30:55.630 subscribe : {\"id\":\"request/checkPatient\",\"correlationId\":\"7\"}")},
        {QStringLiteral("response : {\"PAT_NM\": \"테스트일\"}"), QStringLiteral("response : {\"PAT_NM\": \"테스트일\"}")},
        {QStringLiteral("publish : {\"correlationId\" : \"1\"}"), QStringLiteral("publish : {\"correlationId\" : \"1\"}")},
        {QStringLiteral("가나다 라마바"), QStringLiteral("가나다 라마바")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line.toStdString());
        const qreal laidOut = metrics.horizontalAdvance(c.shown);
        EXPECT_NEAR(view.ShownWidth(c.line), laidOut, 2 + laidOut / 100);
    }
}
