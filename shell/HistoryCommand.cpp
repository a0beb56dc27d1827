#include "shell/HistoryCommand.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFileInfo>

#include "core/JournalStore.h"
#include "core/JournalText.h"
#include "core/SettingsLocation.h"

namespace
{
constexpr int kFoundExitStatus = 0;
constexpr int kNothingExitStatus = 1;
constexpr int kBadArgumentExitStatus = 2;
// The journal is there but cannot be read, or the records cannot be written
// out (a full disk): a script must not take that for "nothing matched".
constexpr int kFailedExitStatus = 3;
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
    PrintProblem(std::string(option) + " " + text +
                 ": not a time (YYYY-MM-DD[ HH:MM[:SS]], HH:MM[:SS], 15m, 2h, 7d or now)");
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
        PrintProblem("--until lies before --since");
        return kBadArgumentExitStatus;
    }

    const std::string path = JournalFileFor(line.SettingsPath());
    CJournalStore store;
    std::string error;
    if (!store.OpenForReading(path, error))
    {
        PrintProblem(error);
        return QFileInfo::exists(QString::fromStdString(path)) ? kFailedExitStatus : kNothingExitStatus;
    }
    std::vector<JournalRecord> records;
    const bool read =
        line.trace.empty() ? store.Query(filter, records, error) : store.Trace(line.trace, records, error);
    if (!read)
    {
        PrintProblem(path + ": " + error);
        return kFailedExitStatus;
    }
    if (records.empty())
    {
        PrintProblem("no matching records in " + path);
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
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    {
        // A reader that left early (`| head`) needs no word about it.
        if (errno != EPIPE)
            PrintProblem(std::string("cannot write the records: ") + std::strerror(errno));
        return kFailedExitStatus;
    }
    return kFoundExitStatus;
}
