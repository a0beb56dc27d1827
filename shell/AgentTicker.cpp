/*
 * Calls the tick callback on a precise QTimer and keeps its interval at kTickInterval while
 * waitsOnClock returns true and at kQuietTickInterval otherwise. Review checks this after every
 * tick and whenever the thread's event dispatcher is about to block, and does nothing between Stop
 * and Start.
 */
#include "shell/AgentTicker.h"

#include <QAbstractEventDispatcher>

CAgentTicker::CAgentTicker(std::function<void()> tick, std::function<bool()> waitsOnClock, QObject* parent)
    : QObject(parent)
    , m_tick(std::move(tick))
    , m_waitsOnClock(std::move(waitsOnClock))
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTickInterval);
    connect(&m_timer, &QTimer::timeout, this, &CAgentTicker::OnTimeout);
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &CAgentTicker::Review);
}

void CAgentTicker::Start()
{
    m_running = true;
    m_timer.start(kTickInterval);
}

void CAgentTicker::Stop()
{
    m_running = false;
    m_timer.stop();
}

std::chrono::milliseconds CAgentTicker::Interval() const
{
    return m_timer.intervalAsDuration();
}

void CAgentTicker::OnTimeout()
{
    m_tick();
    Review();
}

void CAgentTicker::Review()
{
    if (!m_running)
        return;
    const std::chrono::milliseconds wanted = m_waitsOnClock() ? kTickInterval : kQuietTickInterval;
    // Only on a change: start() restarts the countdown, so restarting on every aboutToBlock would
    // keep putting the next tick off.
    if (m_timer.intervalAsDuration() != wanted)
        m_timer.start(wanted);
}
