#pragma once

#include <chrono>
#include <functional>

#include <QObject>
#include <QTimer>

// Drives the agent's tick: every 30 ms while the agent waits on the clock,
// once a second while it does not (link up, registered, no deadline), so that
// an idle agent wakes its machine once a second instead of 33 times. Before
// the event loop waits, the ticker asks again: an event that gave the agent
// something to time (a request, a lost connection) brings the 30 ms tick back
// before anything else can happen.
class CAgentTicker final : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kTickInterval{30};
    static constexpr std::chrono::milliseconds kQuietTickInterval{1000};

    CAgentTicker(std::function<void()> tick, std::function<bool()> waitsOnClock, QObject* parent = nullptr);

    void Start();
    void Stop();
    bool IsRunning() const { return m_running; }
    // The interval in use now.
    std::chrono::milliseconds Interval() const;

private:
    void OnTimeout();
    void Review();

    std::function<void()> m_tick;
    std::function<bool()> m_waitsOnClock;
    QTimer m_timer;
    bool m_running = false;
};
