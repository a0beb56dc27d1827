/*
 * Both helpers poll in short slices, up to 5 ms of Qt event processing and then a 1 ms sleep, so
 * queued work, socket reads and timers run while time is checked against a steady clock.
 */
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void SpinFor(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}
