#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/CommandLine.h"

namespace
{
CommandLine ParseWords(std::vector<std::string> words)
{
    words.insert(words.begin(), "KemvarAgentApp");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    return CommandLine::Parse(static_cast<int>(argv.size()), argv.data());
}
}

TEST(CommandLine, SwitchesAndTheSettingsDirectory)
{
    struct Case
    {
        const char* reason;
        std::vector<std::string> words;
        bool headless;
        std::vector<std::string> plain;
        bool error;
    };
    const Case cases[] = {
        {"a directory alone opens the window", {"cfg"}, false, {"cfg"}, false},
        {"--headless with a directory", {"--headless", "cfg"}, true, {"cfg"}, false},
        {"/startup changes nothing", {"/startup"}, false, {}, false},
        {"Qt's -platform takes its value along", {"-platform", "offscreen", "cfg"}, false, {"cfg"}, false},
        {"Qt's options also come with two dashes", {"--style", "fusion"}, false, {}, false},
        {"an option with its value after =", {"-platform=offscreen"}, false, {}, false},
        {"options without a value take none", {"-reverse", "cfg"}, false, {"cfg"}, false},
        {"a Qt option missing its value", {"cfg", "-platform"}, false, {"cfg"}, true},
        {"an unknown option", {"--bogus"}, false, {}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const CommandLine line = ParseWords(c.words);
        EXPECT_EQ(line.headless, c.headless);
        EXPECT_EQ(line.plain, c.plain);
        EXPECT_EQ(!line.error.empty(), c.error) << line.error;
    }
}

TEST(CommandLine, LogFormat)
{
    struct Case
    {
        const char* reason;
        std::vector<std::string> words;
        LogFormat format;
        std::vector<std::string> plain;
        bool error;
    };
    const Case cases[] = {
        {"text by default", {"--headless", "cfg"}, LogFormat::Text, {"cfg"}, false},
        {"json as the next word", {"--headless", "--log-format", "json", "cfg"}, LogFormat::Json, {"cfg"}, false},
        {"json after =", {"--log-format=json", "--headless"}, LogFormat::Json, {}, false},
        {"text asked for", {"--log-format", "text"}, LogFormat::Text, {}, false},
        {"an unknown format", {"--log-format", "xml", "cfg"}, LogFormat::Text, {"cfg"}, true},
        {"names are exact", {"--log-format=JSON"}, LogFormat::Text, {}, true},
        {"a missing value", {"--headless", "--log-format"}, LogFormat::Text, {}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const CommandLine line = ParseWords(c.words);
        EXPECT_EQ(line.logFormat, c.format);
        EXPECT_EQ(line.plain, c.plain);
        EXPECT_EQ(!line.error.empty(), c.error) << line.error;
    }
}
