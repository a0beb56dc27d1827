#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "shell/HeadlessHost.h"
#include "tests/shell/TestSettings.h"

namespace
{
std::string FileText(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, count);
    std::fseek(file, 0, SEEK_END);
    return text;
}

// Runs the event loop the way the agent does (waiting for events), so that it
// goes idle at least once.
void RunLoopFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}
}

// A running host gathers its lines and writes them when the event loop goes
// idle; nothing may be lost or reordered on the way, nor left behind at Stop.
TEST(HeadlessHost, WritesGatheredLinesWhenIdleAndAtStop)
{
    CTestSettings settings;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        CHeadlessHost host(settings.IniPath(), out);
        host.Start();
        QCoreApplication::processEvents();
        const std::size_t startText = FileText(out).size();
        ASSERT_GT(startText, 0u) << "start-up lines reach the output";

        host.Agent().Log("", "test", "first");
        host.Agent().Log("", "test", "second");
        host.Agent().Log("", "test", "third");
        EXPECT_EQ(FileText(out).size(), startText) << "lines wait for the event loop to go idle";

        RunLoopFor(20);
        std::string text = FileText(out);
        const auto first = text.find(" : first\n");
        const auto second = text.find(" : second\n");
        const auto third = text.find(" : third\n");
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_LT(first, second);
        EXPECT_LT(second, third);
        EXPECT_NE(third, std::string::npos);

        host.Agent().Log("", "test", "last words");
        host.Stop();
        text = FileText(out);
        EXPECT_NE(text.find(" : last words\n"), std::string::npos) << "Stop writes what is still gathered";
    }
    std::fclose(out);
}

// Without a window the positions go to the General list, one a line, with
// their robot point or "unmapped".
TEST(HeadlessHost, WritesTreatmentPositionsWithTheirMapping)
{
    CTestSettings settings;
    {
        std::FILE* ini = std::fopen(settings.IniPath().c_str(), "ab");
        ASSERT_NE(ini, nullptr);
        std::fputs("[pos-to-poi]\r\npos03=진료실01;POI_A\r\n", ini);
        std::fclose(ini);
    }
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        CHeadlessHost host(settings.IniPath(), out);
        host.OnPosList({{"진료실01", "제1진료실"}, {"X-RAY", ""}});
    }
    const std::string text = FileText(out);
    EXPECT_NE(text.find(" [General] pos : 진료실01 | 제1진료실 | POI_A\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [General] pos : X-RAY |  | unmapped\n"), std::string::npos) << text;
    std::fclose(out);
}
