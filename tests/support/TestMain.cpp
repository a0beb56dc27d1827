#include <gtest/gtest.h>

#include <QCoreApplication>

// Every test binary gets an application object, so tests that need the event
// loop (sockets, timers, queued completions) can spin it.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
