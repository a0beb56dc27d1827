// The reference for the agent's idle cost: a Qt program that does nothing but
// run the agent's 30 ms timer with an empty slot. What the agent uses above
// this is its own; what this uses is the price of keeping the tick at all on
// this machine.

#include <chrono>

#include <QCoreApplication>
#include <QTimer>

namespace
{
constexpr std::chrono::milliseconds kTickInterval{30};
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickInterval);
    QObject::connect(&tick, &QTimer::timeout, [] {});
    tick.start();
    return app.exec();
}
