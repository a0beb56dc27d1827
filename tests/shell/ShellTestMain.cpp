#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

#include "tests/support/LoopbackOnly.h"

// Widget tests need a QApplication; without a display they run on the
// offscreen platform (CTest sets it too; this covers running the binary by hand).
int main(int argc, char** argv)
{
    KeepHttpOnLoopback();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
