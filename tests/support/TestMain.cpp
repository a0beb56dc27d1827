#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/LoopbackOnly.h"

// Every test binary gets an application object, so tests that need the event
// loop (sockets, timers, queued completions) can spin it.
int main(int argc, char** argv)
{
    KeepHttpOnLoopback();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
