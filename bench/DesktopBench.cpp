// The desktop window under a flood of log lines: 10,000 lines a second for
// 10 s go through the desktop host's log callback into the shown window (the
// robot link's tab in front, where a burst of robot traffic lands), while a
// 1 ms timer notes every gap in the event loop. The longest gap is the longest
// time the window could not have reacted to the operator. Beside each gap the
// GUI thread's own CPU time is taken: a long gap with little CPU in it is the
// machine not running the process, not the window being busy.
//
// The GUI thread's CPU time over the whole flood (cpu_ms) is the steadier
// figure of the window's total work; the longest stretch of it (max_busy_ms)
// moves with whatever else the machine runs.
//
// Prints "RESULT mode=desktop status=... max_stall_ms=... max_busy_ms=... cpu_ms=...".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include <QApplication>
#include <QEvent>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "bench/Samples.h"
#include "shell/DesktopHost.h"
#include "shell/LogListModel.h"
#include "shell/LogLists.h"
#include "shell/LogView.h"
#include "shell/MainWindow.h"

namespace
{
constexpr int kLinesPerSecond = 10000;
constexpr std::chrono::seconds kFloodTime{10};
constexpr std::chrono::milliseconds kFeedInterval{10};
constexpr std::chrono::milliseconds kProbeInterval{1};
// Lets the window settle (first layout, first paint) before anything is timed.
constexpr std::chrono::milliseconds kSettleTime{500};
const char* const kRobotCategory = "RobotMqtt";

// What the robot link logs for one echo: the request as received and the
// answer as published (several lines of JSON text in one log line).
std::string SubscribeLine(long n)
{
    return "subscribe : {\"id\":\"request/echoMessage\",\"timestamp\":\"2024-06-07 10:11:12\",\"correlationId\":\"" +
           std::to_string(n) + "\",\"request\":{\"message\":\"x\"}}";
}

std::string PublishLine(long n)
{
    return "publish : {\n\t\"correlationId\" : \"" + std::to_string(n) +
           "\",\n\t\"id\" : \"response/echoMessage\",\n\t\"message\" : \"\",\n\t\"response\" : \n\t{\n\t\t"
           "\"message\" : \"x\"\n\t},\n\t\"result\" : \"OK\",\n\t\"resultCode\" : \"0\",\n\t\"timestamp\" : "
           "\"2024-06-07 10:11:12\",\n\t\"version\" : \"1\"\n}";
}

// Counts the paints of one widget (the robot list's viewport): how often the
// window redrew the rows under the flood.
class CPaintCounter final : public QObject
{
public:
    long paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// CPU time this thread has used, in nanoseconds.
qint64 ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir settings;
    CDesktopHost host((settings.path() + "/KemvarAgentApp.ini").toStdString(), settings.path());
    CMainWindow& window = host.Window();
    window.resize(900, 600);
    window.show();
    const int robotList = LinkListForCategory(kRobotCategory);
    window.LinkTabs().setCurrentIndex(robotList);
    CPaintCounter paintCounter;
    window.LinkView(robotList).viewport()->installEventFilter(&paintCounter);

    QElapsedTimer clock;
    long sent = 0;
    std::vector<double> gaps;
    gaps.reserve(20000);
    qint64 lastProbeNs = 0;
    qint64 lastCpuNs = 0;
    double maxGapMs = 0.0;
    double busyInMaxGapMs = 0.0;
    double maxGapAtS = 0.0;
    double maxBusyMs = 0.0;
    qint64 floodStartCpuNs = 0;
    qint64 floodCpuNs = 0;

    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(kProbeInterval);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = ThreadCpuNs();
        if (lastProbeNs != 0)
        {
            const double gapMs = (now - lastProbeNs) / 1e6;
            const double busyMs = (cpu - lastCpuNs) / 1e6;
            gaps.push_back(gapMs);
            if (gapMs > maxGapMs)
            {
                maxGapMs = gapMs;
                busyInMaxGapMs = busyMs;
                maxGapAtS = now / 1e9;
            }
            maxBusyMs = std::max(maxBusyMs, busyMs);
        }
        lastProbeNs = now;
        lastCpuNs = cpu;
    });

    // Lines are due at a steady rate; each feed catches up on what is due, so a
    // slow event loop gets the same number of lines in fewer, larger portions.
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    feed.setInterval(kFeedInterval);
    const long total = kLinesPerSecond * static_cast<long>(kFloodTime.count());
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const long due = std::min(total, static_cast<long>(clock.nsecsElapsed() / 1000 * kLinesPerSecond / 1000000));
        for (; sent < due; ++sent)
            host.OnLog(kRobotCategory, sent % 2 == 0 ? SubscribeLine(sent / 2) : PublishLine(sent / 2));
        if (sent >= total)
        {
            floodCpuNs = ThreadCpuNs() - floodStartCpuNs;
            feed.stop();
            probe.stop();
            // exit, not quit: quit first asks the windows to close, and this
            // one only hides when asked.
            QTimer::singleShot(200, &app, [] { QCoreApplication::exit(0); });
        }
    });

    QTimer::singleShot(kSettleTime, [&] {
        clock.start();
        floodStartCpuNs = ThreadCpuNs();
        probe.start();
        feed.start();
    });
    app.exec();

    CLogListModel& list = window.LinkList(robotList);
    list.Flush();
    const bool complete = sent == total && list.rowCount() == list.LineLimit() &&
                          list.Line(list.rowCount() - 1) == QString::fromStdString(PublishLine((total - 1) / 2));
    std::printf("RESULT mode=desktop status=%s lines=%ld seconds=%.1f max_stall_ms=%.2f stall_busy_ms=%.2f "
                "max_busy_ms=%.2f stall_at_s=%.2f p99_gap_ms=%.2f p50_gap_ms=%.3f rows=%d cpu_ms=%.0f paints=%ld\n",
                complete ? "ok" : "incomplete", sent, clock.elapsed() / 1000.0, maxGapMs, busyInMaxGapMs,
                maxBusyMs, maxGapAtS, Percentile(gaps, 0.99), Percentile(gaps, 0.50), list.rowCount(),
                floodCpuNs / 1e6, paintCounter.paints);
    return complete ? 0 : 1;
}
