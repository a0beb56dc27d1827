#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QString>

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

// Lets the view run the layout it deferred.
void Settle(QListView& view)
{
    QApplication::processEvents();
    view.doItemsLayout();
    QApplication::processEvents();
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
        EXPECT_EQ(model.data(model.index(0)).toString(), LineText(c.firstKept));
    }
}

TEST(LogList, MultiLineMessageShowsItsFirstLineAndKeepsTheWholeText)
{
    CLogListModel model(kLinkListLineLimit);
    const QString message = QStringLiteral("publish : {\n\t\"result\" : \"OK\"\n}");
    model.Append(message);
    model.Append(QStringLiteral("\nstarts with a break"));
    model.Flush();
    EXPECT_EQ(model.data(model.index(0)).toString(), QStringLiteral("publish : {\u2026"));
    EXPECT_EQ(model.Line(0), message) << "the double-click shows the whole text";
    EXPECT_EQ(model.data(model.index(1)).toString(), QStringLiteral("\u2026"));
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

// A message logged over several lines shows its first line and an ellipsis;
// the rest must not stretch the scroll range to a width nothing fills.
TEST_F(LogViewTest, MultiLineMessageWidensTheViewOnlyByItsFirstLine)
{
    model.Append(QStringLiteral("publish : {\n") + QString(300, u'가') + QStringLiteral("\n}"));
    model.Flush();
    Settle(view);
    EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0);

    model.Append(QString(300, u'가') + QStringLiteral("\n}"));
    model.Flush();
    Settle(view);
    EXPECT_GT(view.horizontalScrollBar()->maximum(), 0) << "a long first line can be scrolled to";
}

// The view adds up a table of ASCII advances instead of laying out each line;
// the result must stay what a text layout gives (kerning aside), for ASCII,
// for other scripts and for the first line of a multi-line message.
TEST_F(LogViewTest, ShownWidthMatchesTheTextLayout)
{
    const QFontMetricsF metrics(view.font());
    const QString ellipsis(QChar(0x2026));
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
        {QStringLiteral("publish : {\n\t\"correlationId\" : \"1\"\n}"), QStringLiteral("publish : {") + ellipsis},
        {QStringLiteral("가나다\n라마바"), QStringLiteral("가나다") + ellipsis},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line.toStdString());
        const qreal laidOut = metrics.horizontalAdvance(c.shown);
        EXPECT_NEAR(view.ShownWidth(c.line), laidOut, 2 + laidOut / 100);
    }
}
