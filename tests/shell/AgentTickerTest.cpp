#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <QEventLoop>
#include <QTimer>

#include "shell/AgentTicker.h"
#include "tests/shell/QtPrinters.h"

namespace
{
using namespace std::chrono_literals;

// Runs the event loop as the agent's hosts do (waiting for events), so that it
// goes idle in between.
void RunLoopFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        RunLoopFor(10ms);
    return done();
}
}

TEST(AgentTicker, TicksEvery30msOnlyWhileTheAgentWaitsOnTheClock)
{
    bool waits = true;
    int ticks = 0;
    CAgentTicker ticker([&] { ++ticks; }, [&] { return waits; });
    ticker.Start();
    ASSERT_TRUE(RunLoopUntil([&] { return ticks >= 3; }, 5s));
    EXPECT_EQ(ticker.Interval(), CAgentTicker::kTickInterval);

    // Nothing timed any more: the loop's next idle moment slows the tick.
    waits = false;
    RunLoopFor(50ms);
    EXPECT_EQ(ticker.Interval(), CAgentTicker::kQuietTickInterval);
    const int quietTicks = ticks;
    RunLoopFor(400ms);
    EXPECT_LE(ticks - quietTicks, 1) << "at most one tick a second while quiet";

    // An event gives the agent something to time: the 30 ms tick is back
    // before the loop waits again, without waiting out the quiet second.
    QTimer::singleShot(0, [&] { waits = true; });
    RunLoopFor(5ms);
    EXPECT_EQ(ticker.Interval(), CAgentTicker::kTickInterval);
    const int fastAgain = ticks;
    EXPECT_TRUE(RunLoopUntil([&] { return ticks >= fastAgain + 3; }, 5s));

    ticker.Stop();
    const int stopped = ticks;
    RunLoopFor(100ms);
    EXPECT_EQ(ticks, stopped);
    EXPECT_FALSE(ticker.IsRunning());
}
