#include "tests/testsupport/TemporaryDirectory.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    // Tests never need a display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    korvel::testing::isolateProcessDirectories();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
