/*
 * Checks CommandLine::Parse on argument vectors built from word lists, comparing the parsed
 * switches, the plain words left over and whether an error text was set. Table-driven cases cover
 * the window and headless switches, Qt's own options that the parser must step over with their
 * values, the history and trace query switches, and the log format, with a SCOPED_TRACE naming
 * each failing case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/CommandLine.h"

namespace
{
// Builds argv as main receives it, program name first; the words are taken by value so the char
// pointers into them stay valid until Parse returns.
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
    // -platform consumes "offscreen" so it is no plain word; "cfg -platform" is an error yet cfg
    // is still collected.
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
        // An empty error text means success; the text is printed when the expectation fails.
        EXPECT_EQ(!line.error.empty(), c.error) << line.error;
    }
}

TEST(CommandLine, HistorySwitchesTakeTheirValuesAndRefuseWhatDoesNotFit)
{
    // Mixes the "--switch value" and "--switch=value" forms; cfg is the only plain word.
    const CommandLine full = ParseWords({"--history", "cfg", "--correlation-id", "c-1", "--patient=P7", "--api",
                                         "RBT_CheckPatient", "--since", "2026-12-13 10:00", "--until=now", "--limit",
                                         "5", "--json"});
    EXPECT_EQ(full.error, "");
    EXPECT_TRUE(full.history);
    EXPECT_EQ(full.plain, std::vector<std::string>{"cfg"});
    EXPECT_EQ(full.correlationId, "c-1");
    EXPECT_EQ(full.patientId, "P7");
    EXPECT_EQ(full.api, "RBT_CheckPatient");
    EXPECT_EQ(full.since, "2026-12-13 10:00") << "a value with a blank stays whole";
    EXPECT_EQ(full.until, "now");
    // The limit is parsed into a number.
    EXPECT_EQ(full.limit, 5);
    EXPECT_TRUE(full.json);
    EXPECT_EQ(ParseWords({"--trace", "t-1", "cfg"}).trace, "t-1");

    struct Case
    {
        const char* reason;
        std::vector<std::string> words;
    };
    // Each line must set a non-empty error; for instance history and trace take at most one
    // directory, so a second plain word is refused.
    const Case refused[] = {
        {"a filter without --history", {"--correlation-id", "c-1"}},
        {"--json without --history", {"--json"}},
        {"a missing value", {"--history", "--patient"}},
        {"an empty value", {"--history", "--api="}},
        {"a limit that is no number", {"--history", "--limit", "ten"}},
        {"a limit of nothing", {"--history", "--limit", "0"}},
        {"--trace without its id", {"--trace"}},
        {"history and trace at once", {"--history", "--trace", "t-1"}},
        {"history of two directories", {"--history", "a", "b"}},
        {"a search without its switch", {"--history", "cfg", "c-1234"}},
        {"a trace in two directories", {"--trace", "t-1", "a", "b"}},
        {"the status of two agents", {"--status", "a", "b"}},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_NE(ParseWords(c.words).error, "");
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
    // A log format is accepted only with --headless; a refused known format still records Json,
    // while an unknown or wrongly cased name leaves the Text default.
    const Case cases[] = {
        {"text by default", {"--headless", "cfg"}, LogFormat::Text, {"cfg"}, false},
        {"json as the next word", {"--headless", "--log-format", "json", "cfg"}, LogFormat::Json, {"cfg"}, false},
        {"json after =", {"--log-format=json", "--headless"}, LogFormat::Json, {}, false},
        {"text asked for", {"--log-format", "text", "--headless"}, LogFormat::Text, {}, false},
        {"a format for the window", {"--log-format", "json", "cfg"}, LogFormat::Json, {"cfg"}, true},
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
