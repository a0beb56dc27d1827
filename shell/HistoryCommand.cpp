#include "shell/HistoryCommand.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "core/JournalStore.h"
#include "core/JournalText.h"
#include "core/SettingsLocation.h"
#include "core/Version.h"

namespace
{
constexpr int kFoundExitStatus = 0;
constexpr int kNothingExitStatus = 1;
constexpr int kBadArgumentExitStatus = 2;
// Without --limit, the newest this many records: a journal of weeks would
// otherwise flood the terminal.
constexpr int kDefaultLimit = 200;

std::int64_t UnixNowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// `last`: the end of what the text names (--until), else its start.
bool ReadTime(const std::string& text, const char* option, bool last, std::int64_t& timeUs)
{
    if (text.empty())
        return true;
    std::int64_t startUs = 0;
    std::int64_t lastUs = 0;
    if (ParseJournalTimeRange(text, UnixNowUs(), startUs, lastUs))
    {
        timeUs = last ? lastUs : startUs;
        return true;
    }
    std::fprintf(stderr, "%s: %s %s: not a time (YYYY-MM-DD[ HH:MM[:SS]], HH:MM[:SS], 15m, 2h, 7d or now)\n",
                 KEMVAR_AGENT_APP_NAME, option, text.c_str());
    return false;
}
}

int RunHistory(int argc, char** argv, const CommandLine& line)
{
    QCoreApplication app(argc, argv);
    CJournalStore::Filter filter;
    filter.correlationId = line.correlationId;
    filter.patientId = line.patientId;
    filter.api = line.api;
    filter.limit = line.limit > 0 ? line.limit : kDefaultLimit;
    if (!ReadTime(line.since, "--since", false, filter.sinceUs) ||
        !ReadTime(line.until, "--until", true, filter.untilUs))
        return kBadArgumentExitStatus;
    if (filter.sinceUs != 0 && filter.untilUs != 0 && filter.untilUs < filter.sinceUs)
    {
        std::fprintf(stderr, "%s: --until lies before --since\n", KEMVAR_AGENT_APP_NAME);
        return kBadArgumentExitStatus;
    }

    const std::string path = JournalFileFor(line.SettingsPath());
    CJournalStore store;
    std::string error;
    if (!store.OpenForReading(path, error))
    {
        std::fprintf(stderr, "%s: %s\n", KEMVAR_AGENT_APP_NAME, error.c_str());
        return kNothingExitStatus;
    }
    std::vector<JournalRecord> records;
    const bool read =
        line.trace.empty() ? store.Query(filter, records, error) : store.Trace(line.trace, records, error);
    if (!read)
    {
        std::fprintf(stderr, "%s: %s: %s\n", KEMVAR_AGENT_APP_NAME, path.c_str(), error.c_str());
        return kNothingExitStatus;
    }
    if (records.empty())
    {
        std::fprintf(stderr, "%s: no matching records in %s\n", KEMVAR_AGENT_APP_NAME, path.c_str());
        return kNothingExitStatus;
    }
    std::string out;
    if (line.json)
    {
        for (const JournalRecord& record : records)
            out += JournalRecordJson(record) + "\n";
    }
    else
    {
        out = line.trace.empty() ? FormatJournalTable(records) : FormatJournalTrace(records);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kFoundExitStatus;
}
