// The message journal at the size weeks of traffic give it: builds a journal
// of echo chains (request and answer, the payloads the robot and the agent
// exchange) with the agent's own store, then times the searches an operator
// makes: a correlation id (with its chain) and a whole trace. Prints one
// RESULT line for bench/run.
//
//     kemvar_journal_bench --file /tmp/journal.sqlite [--records 1000000] [--lookups 200]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/Samples.h"
#include "core/JournalStore.h"

namespace
{
// Records handed to one Insert call; each echo adds two records, so a full batch holds 2,500
// echoes.
constexpr std::size_t kBatch = 5000;

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Unique per echo (echo 7 gives "c-7"), so a search by it should find exactly that echo's request
// and answer.
std::string CorrelationId(long echo)
{
    return "c-" + std::to_string(echo);
}

// A fixed prefix followed by echo + 1 as ten zero-padded hex digits, e.g. echo 0 ends in
// "0000000001"; at 24 characters it fits the 32-byte buffer.
std::string TraceId(long echo)
{
    char text[32];
    std::snprintf(text, sizeof text, "0675c1a2b1f2c-%010lx", echo + 1);
    return text;
}
}

int main(int argc, char** argv)
{
    std::string path;
    long records = 1000000;
    int lookups = 200;
    // Options are read in name/value pairs; an unknown name is skipped along with its value, and a
    // trailing name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!std::strcmp(argv[i], "--file"))
            path = argv[i + 1];
        else if (!std::strcmp(argv[i], "--records"))
            records = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--lookups"))
            lookups = std::atoi(argv[i + 1]);
    }
    // At least two records are needed for one echo; with zero echoes the lookup distribution below
    // would have an empty range.
    if (path.empty() || records < 2 || lookups < 1)
    {
        std::fprintf(stderr, "usage: kemvar_journal_bench --file PATH [--records N] [--lookups N]\n");
        return 2;
    }
    // The old file is removed so the build starts from an empty journal and the file size reflects
    // only these records.
    std::filesystem::remove(path);
    CJournalStore store;
    std::string error;
    if (!store.OpenForWriting(path, error))
    {
        std::printf("RESULT status=%s\n", "cannot-open");
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // Echo chains as the agent records them: the request in, the answer out.
    const long echoes = records / 2;
    // Fixed start time in microseconds; each echo's request is 1 ms after the previous one, and
    // its answer follows 60 µs later.
    const std::int64_t startUs = 1700000000LL * 1000000;
    const auto buildStart = std::chrono::steady_clock::now();
    std::vector<JournalRecord> batch;
    batch.reserve(kBatch);
    // An odd record count is rounded down: records = 5 gives 2 echoes and 4 records.
    for (long echo = 0; echo < echoes; ++echo)
    {
        const std::string correlationId = CorrelationId(echo);
        JournalRecord request;
        request.timeUs = startUs + echo * 1000;
        request.link = "robot";
        request.direction = "in";
        request.kind = "request";
        request.name = "server/echoMessage";
        request.correlationId = correlationId;
        request.traceId = TraceId(echo);
        request.payload = R"({"id":"request/echoMessage","version":"1","timestamp":"2026-12-13 10:32:01",)"
                          R"("correlationId":")" +
                          correlationId + R"(","request":{"message":"bench"}})";
        // The answer is copied from the request, so both share the correlation id, trace id and
        // link that the searches below rely on.
        JournalRecord answer = request;
        answer.timeUs += 60;
        answer.direction = "out";
        answer.kind = "answer";
        answer.name = "client/echoMessage";
        answer.result = "0";
        answer.payload = "{\n\t\"correlationId\" : \"" + correlationId +
                         "\",\n\t\"id\" : \"response/echoMessage\",\n\t\"message\" : \"\",\n\t\"response\" : "
                         "\n\t{\n\t\t\"message\" : \"bench\"\n\t},\n\t\"result\" : \"OK\",\n\t\"resultCode\" : "
                         "\"0\",\n\t\"timestamp\" : \"2026-12-13 10:32:01\",\n\t\"version\" : \"1\"\n}";
        batch.push_back(std::move(request));
        batch.push_back(std::move(answer));
        // Flushes when full or at the last echo: 1,000,000 records give 500,000 echoes in 200
        // inserts of 5,000.
        if (batch.size() >= kBatch || echo + 1 == echoes)
        {
            if (!store.Insert(batch, error))
            {
                std::printf("RESULT status=insert-failed\n");
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            batch.clear();
        }
    }
    const double buildMs = MsSince(buildStart);
    // The writer is closed before the file size is read and before a separate reader opens the
    // same path.
    store.Close();
    const double bytes = static_cast<double>(std::filesystem::file_size(path));

    CJournalStore reader;
    if (!reader.OpenForReading(path, error))
    {
        std::printf("RESULT status=cannot-read\n");
        return 1;
    }
    // A fixed seed makes each run search the same echoes.
    std::mt19937 random(20261213);
    std::uniform_int_distribution<long> pick(0, echoes - 1);
    std::vector<double> byCorrelation;
    std::vector<double> byTrace;
    bool complete = true;
    for (int i = 0; i < lookups; ++i)
    {
        const long echo = pick(random);
        CJournalStore::Filter filter;
        filter.correlationId = CorrelationId(echo);
        filter.limit = 200;
        std::vector<JournalRecord> found;
        auto start = std::chrono::steady_clock::now();
        reader.Query(filter, found, error);
        byCorrelation.push_back(MsSince(start));
        // A run stays complete only if every correlation search and every trace search returns
        // exactly the request and answer pair; the return values of Query and Trace are not
        // checked.
        complete = complete && found.size() == 2;
        start = std::chrono::steady_clock::now();
        reader.Trace(TraceId(echo), found, error);
        byTrace.push_back(MsSince(start));
        complete = complete && found.size() == 2;
    }
    reader.Close();

    // The writer's pruning step when nothing is due: what it costs the agent
    // every minute on a journal this size.
    std::vector<double> pruning;
    // The writer is reopened for the pruning timing; failing to reopen, or any step returning
    // non-zero, marks the run as wrong-results.
    if (store.OpenForWriting(path, error))
    {
        for (int i = 0; i < 5; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            complete = complete && store.PruneStep(1, 0, 2000, error) == 0;
            pruning.push_back(MsSince(start));
        }
        store.Close();
    }
    else
        complete = false;
    // bytes_per_echo divides the file size by the echo count; a percentile of 1.0 gives the
    // largest sample.
    std::printf("RESULT status=%s records=%ld build_s=%.1f bytes_per_echo=%.0f lookup_p50_ms=%.3f "
                "lookup_max_ms=%.3f trace_p50_ms=%.3f trace_max_ms=%.3f idle_prune_max_ms=%.3f\n",
                complete ? "ok" : "wrong-results", echoes * 2, buildMs / 1000.0, bytes / static_cast<double>(echoes),
                Percentile(byCorrelation, 0.5), Percentile(byCorrelation, 1.0), Percentile(byTrace, 0.5),
                Percentile(byTrace, 1.0), Percentile(pruning, 1.0));
    // The exit code is 0 whenever the RESULT line is printed; wrong results show only in its
    // status field.
    return 0;
}
