/*
 * Exercises the journal of robot and HWN traffic at three levels. CJournalStore covers the SQLite
 * file read and written directly: searches, traces, pruning and giving free pages back. CJournal
 * hands records from the agent's thread to a writer thread through a bounded queue, can hold them
 * back while a message is handled, and reports losses, lock failures and a damaged file through
 * counters and one-off notices. The text side parses command-line times and renders records as
 * JSON lines, tables and traces. Each fixture test works on a file in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <sqlite3.h>

#include <QTemporaryDir>

#include "core/Journal.h"
#include "core/JournalBatch.h"
#include "core/JournalStore.h"
#include "core/JournalText.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
// Microseconds in a day (86,400,000,000), the unit the records' times use here.
constexpr std::int64_t kDayUs = 86400LL * 1000 * 1000;

// Wall-clock time on the same microsecond scale, so that records can be placed a given number of
// days before the retention cutoff.
std::int64_t NowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Builds a record with the fields that searches and traces key on; the patient id defaults to
// empty and the payload to an empty JSON object.
JournalRecord Make(std::int64_t timeUs, const char* link, const char* direction, const char* kind, std::string name,
                   std::string correlationId, std::string traceId, std::string patientId = {},
                   std::string payload = "{}")
{
    JournalRecord record;
    record.timeUs = timeUs;
    record.link = link;
    record.direction = direction;
    record.kind = kind;
    record.name = std::move(name);
    record.correlationId = std::move(correlationId);
    record.traceId = std::move(traceId);
    record.patientId = std::move(patientId);
    record.payload = std::move(payload);
    return record;
}

// The names in the order the store returned them, which is what the cases compare with their
// expected lists.
std::vector<std::string> Names(const std::vector<JournalRecord>& records)
{
    std::vector<std::string> names;
    for (const JournalRecord& record : records)
        names.push_back(record.name);
    return names;
}

class JournalTest : public ::testing::Test
{
protected:
    // Asserted here so that no test runs against a directory that could not be created.
    void SetUp() override { ASSERT_TRUE(directory.isValid()); }
    std::string Path() const { return directory.filePath("KemvarAgentApp.journal.sqlite").toStdString(); }

    QTemporaryDir directory;
};
}

// Two chains (a check-in with its HWN call, an echo) and an unrelated event:
// each filter finds what an operator looking for it needs.
TEST_F(JournalTest, SearchesFindWholeChainsByCorrelationIdPatientApiAndTime)
{
    CJournalStore store;
    std::string error;
    ASSERT_TRUE(store.OpenForWriting(Path(), error)) << error;
    struct stat info
    {
    };
    ASSERT_EQ(::stat(Path().c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits, leaving read and write for the owner alone as
    // the expected mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the journal holds patient data";

    // A fixed base time in microseconds; the records below come 1 ms, 9 ms, 9.5 ms, 60 s and 120 s
    // after it.
    const std::int64_t t = 1700000000LL * 1000000;
    // The HWN request and answer carry no correlation id, only the trace id T1 they share with the
    // robot's request, and the answer lacks the patient id too. Finding all four by "c-1" or "P-7"
    // therefore shows that searches widen to whole chains.
    ASSERT_TRUE(store.Insert(
        {
            Make(t, "robot", "in", "request", "server/checkPatient", "c-1", "T1", "P-7"),
            Make(t + 1000, "hwn-http", "out", "request", "RBT_CheckPatient", "", "T1", "P-7"),
            Make(t + 9000, "hwn-http", "in", "answer", "RBT_CheckPatient", "", "T1"),
            Make(t + 9500, "robot", "out", "answer", "client/checkPatient", "c-1", "T1"),
            Make(t + 60000000, "robot", "in", "request", "server/echoMessage", "e-1", "T2"),
            Make(t + 60000100, "robot", "out", "answer", "client/echoMessage", "e-1", "T2"),
            Make(t + 120000000, "robot", "event", "disconnected", "", "", ""),
        },
        error))
        << error;

    struct Case
    {
        const char* reason;
        CJournalStore::Filter filter;
        std::vector<std::string> expected;
    };
    // A zero time or limit and an empty text leave that part of the filter open, as the cases that
    // pass only zeros show.
    const auto filter = [](std::string correlationId, std::string patientId, std::string api, std::int64_t sinceUs,
                           std::int64_t untilUs, int limit)
    {
        CJournalStore::Filter f;
        f.correlationId = std::move(correlationId);
        f.patientId = std::move(patientId);
        f.api = std::move(api);
        f.sinceUs = sinceUs;
        f.untilUs = untilUs;
        f.limit = limit;
        return f;
    };
    const std::vector<std::string> checkChain = {"server/checkPatient", "RBT_CheckPatient", "RBT_CheckPatient",
                                                 "client/checkPatient"};
    // Worked: the time range from t+1000 to t+60000000 includes both ends, taking the HWN request
    // at its start and the echo request exactly at its end. A limit of 2 keeps the echo answer and
    // the nameless disconnect event. "c-1" from t+9000 keeps the HWN answer, found through its
    // chain, and the robot's answer. "%" and "_" match only themselves.
    const Case cases[] = {
        {"a correlation id brings the HWN call and answer of its chain", filter("c-1", "", "", 0, 0, 0), checkChain},
        {"so does the patient", filter("", "P-7", "", 0, 0, 0), checkChain},
        {"an API name", filter("", "", "RBT_CheckPatient", 0, 0, 0), {"RBT_CheckPatient", "RBT_CheckPatient"}},
        {"a topic's last part matches the topic",
         filter("", "", "echoMessage", 0, 0, 0),
         {"server/echoMessage", "client/echoMessage"}},
        {"in any letter case", filter("", "", "rbt_checkpatient", 0, 0, 0), {"RBT_CheckPatient", "RBT_CheckPatient"}},
        {"a wildcard of SQL's matches only itself", filter("", "", "%", 0, 0, 0), {}},
        {"so does one inside a name", filter("", "", "echo_essage", 0, 0, 0), {}},
        {"a part that is not the last matches nothing", filter("", "", "echo", 0, 0, 0), {}},
        {"a time range",
         filter("", "", "", t + 1000, t + 60000000, 0),
         {"RBT_CheckPatient", "RBT_CheckPatient", "client/checkPatient", "server/echoMessage"}},
        {"the limit keeps the newest, oldest first", filter("", "", "", 0, 0, 2), {"client/echoMessage", ""}},
        {"filters combine", filter("c-1", "", "", t + 9000, 0, 0), {"RBT_CheckPatient", "client/checkPatient"}},
        {"an unknown id finds nothing", filter("nope", "", "", 0, 0, 0), {}},
    };
    // A second store opened only for reading sees what the writing store inserted while that store
    // is still open.
    CJournalStore reader;
    ASSERT_TRUE(reader.OpenForReading(Path(), error)) << error;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        std::vector<JournalRecord> records;
        ASSERT_TRUE(reader.Query(c.filter, records, error)) << error;
        EXPECT_EQ(Names(records), c.expected);
    }

    std::vector<JournalRecord> chain;
    // Trace returns the chain oldest first: the same four records the correlation-id search found.
    ASSERT_TRUE(reader.Trace("T1", chain, error));
    EXPECT_EQ(Names(chain), checkChain);
    ASSERT_TRUE(reader.Trace("c-1", chain, error)) << "a correlation id names its chain too";
    EXPECT_EQ(Names(chain), checkChain);
    const std::string text = FormatJournalTrace(chain);
    // From t to t+9500 µs is 9.5 ms, printed with three decimals.
    EXPECT_NE(text.find("trace T1: 4 records, 9.500 ms from first to last"), std::string::npos) << text;
    // The gap between the HWN request at t+1000 and its answer at t+9000 is 8 ms.
    EXPECT_NE(text.find("+8.000 ms"), std::string::npos) << "the hop HWN took" << text;
    // An unknown id is not an error: the call succeeds and empties the chain left by the previous
    // trace.
    ASSERT_TRUE(reader.Trace("nope", chain, error));
    EXPECT_TRUE(chain.empty());
}

// Pruning goes in steps of a bounded number of records: first what is older
// than the retention, then, while the file holds more than its bound, the
// oldest; the freed space goes back to the file system.
TEST_F(JournalTest, PruningDeletesInSmallStepsByAgeThenBySizeAndGivesSpaceBack)
{
    CJournalStore store;
    std::string error;
    ASSERT_TRUE(store.OpenForWriting(Path(), error)) << error;
    const std::int64_t now = NowUs();
    std::vector<JournalRecord> batch;
    // 2000-byte payloads make the 3000 records about 6 MB, well above the 2 MiB bound used later.
    const std::string payload(2000, 'p');
    for (int i = 0; i < 3000; ++i)
    {
        // The first 500 lie 20 days back and the other 2500 one day back, each one microsecond
        // after the one before, so age order matches insertion order.
        const std::int64_t time = i < 500 ? now - 20 * kDayUs + i : now - kDayUs + i;
        batch.push_back(Make(time, "robot", "in", "request", "server/echoMessage", "c" + std::to_string(i),
                             "T" + std::to_string(i), "", payload));
    }
    ASSERT_TRUE(store.Insert(batch, error)) << error;
    ASSERT_EQ(store.RecordCount(), 3000);

    // Worked: the 500 records older than 14 days go in bites of at most 200 (200, 200, then 100),
    // and a size bound of 0 adds no pruning by size.
    const std::int64_t cutoff = now - 14 * kDayUs;
    EXPECT_EQ(store.PruneStep(cutoff, 0, 200, error), 200) << "one step, one bounded bite";
    EXPECT_EQ(store.PruneStep(cutoff, 0, 200, error), 200);
    EXPECT_EQ(store.PruneStep(cutoff, 0, 200, error), 100);
    EXPECT_EQ(store.PruneStep(cutoff, 0, 200, error), 0) << "nothing old is left and no size bound";
    EXPECT_EQ(store.RecordCount(), 2500);

    // The 2500 records left still hold about 5 MB of payload, while a 200-record step removes
    // about 400 KB, so several steps are needed to get under 2 MiB.
    const std::int64_t bound = 2 * 1024 * 1024;
    ASSERT_GT(store.UsedBytes(), bound);
    int steps = 0;
    // The cap of 100 steps ends the loop if pruning stops making progress.
    while (store.UsedBytes() > bound && steps < 100)
    {
        ASSERT_GT(store.PruneStep(cutoff, bound, 200, error), 0) << error;
        ++steps;
    }
    EXPECT_LE(store.UsedBytes(), bound);
    EXPECT_GT(steps, 1);
    // The oldest went: what is left is the newest, in one piece.
    CJournalStore::Filter all;
    std::vector<JournalRecord> records;
    ASSERT_TRUE(store.Query(all, records, error));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().correlationId, "c2999");
    // The survivors form one unbroken run ending at c2999, so the first of them is c(3000 − size),
    // for example c2000 when 1000 are left.
    EXPECT_EQ(records.front().correlationId, "c" + std::to_string(3000 - records.size()));
    // PruneStep also gives free pages back and may do so while deleting nothing, so it is repeated
    // until no free pages remain.
    for (int vacuum = 0; store.FreePages() > 0 && vacuum < 100; ++vacuum)
        ASSERT_GE(store.PruneStep(cutoff, bound, 200, error), 0) << error;

    // A bound far below one step's worth: the steps take what the excess
    // holds, not a whole step each, so the journal stays near its bound.
    const std::int64_t small = 512 * 1024;
    for (int step = 0; store.UsedBytes() > small && step < 100; ++step)
        ASSERT_GT(store.PruneStep(cutoff, small, 2000, error), 0) << error;
    EXPECT_LE(store.UsedBytes(), small);
    // Staying above 384 KiB shows that the steps stop close to the bound instead of each taking
    // its full limit of 2000 records.
    EXPECT_GT(store.UsedBytes(), small * 3 / 4) << store.RecordCount() << " records left";
    store.Close();
    EXPECT_LT(fs::file_size(Path()), static_cast<std::uintmax_t>(bound) + 512 * 1024) << "space went back to the disk";
}

// A journal made without incremental auto-vacuum (an earlier version's) keeps
// the pages pruning frees: the store says there are none to give back, so the
// writer does not try again every pruning pause for ever.
TEST_F(JournalTest, AFileWithoutIncrementalVacuumLeavesNoPagesToGiveBack)
{
    {
        // Plain SQLite creates the table before the store first opens the file. SQLite's default
        // leaves auto-vacuum off, and a file that already has tables keeps that setting.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE records(id INTEGER PRIMARY KEY, time_us INTEGER NOT NULL, link TEXT NOT "
                               "NULL, direction TEXT NOT NULL, kind TEXT NOT NULL, name TEXT, correlation_id TEXT, "
                               "trace_id TEXT, patient_id TEXT, result TEXT, duration_ms REAL, peer TEXT, payload TEXT);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    CJournalStore store;
    std::string error;
    ASSERT_TRUE(store.OpenForWriting(Path(), error)) << error;
    std::vector<JournalRecord> batch;
    for (int i = 0; i < 500; ++i)
        batch.push_back(Make(i + 1, "robot", "in", "request", "server/echoMessage", "c" + std::to_string(i),
                             "T" + std::to_string(i), "", std::string(2000, 'p')));
    ASSERT_TRUE(store.Insert(batch, error)) << error;
    EXPECT_EQ(store.PruneStep(NowUs(), 0, 500, error), 500) << error;
    EXPECT_EQ(store.FreePages(), 0);
    // With no old records and no free pages reported, the step has nothing to do and returns 0.
    EXPECT_EQ(store.PruneStep(NowUs(), 0, 500, error), 0) << error;
}

// The writer thread: records land in the file, the retention is applied on
// its own, and the counters say so. A retention longer than the clock reaches
// back keeps every record (worked out in microseconds it would overflow into a
// cutoff in the future).
TEST_F(JournalTest, TheWriterStoresRecordsAndPrunesThoseBeyondTheRetention)
{
    // A retention of 14 days prunes only the record placed 15 days back. 999999999 days is about
    // 8.6e19 µs, beyond the roughly 9.2e18 an int64 holds, and must keep everything.
    const struct
    {
        int retentionDays;
        std::uint64_t pruned;
    } cases[] = {{14, 1}, {999999999, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.retentionDays);
        // Each case starts without a file, so the counters and the record total belong to that
        // case alone.
        fs::remove(Path());
        CJournal journal;
        // A 20 ms pruning pause lets pruning run many times within the waits below.
        journal.SetPruneInterval(20ms);
        std::string error;
        CJournal::Settings settings;
        settings.retentionDays = c.retentionDays;
        ASSERT_TRUE(journal.Open(Path(), settings, error)) << error;
        journal.Record(Make(NowUs() - 15 * kDayUs, "robot", "in", "request", "server/old", "old", "T-old"));
        for (int i = 0; i < 100; ++i)
            journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "c" + std::to_string(i), "T"));
        ASSERT_TRUE(journal.WaitUntilWritten());
        // Pruning can be awaited only when it is due to happen; that it does not happen is shown
        // by waiting through many pauses instead.
        if (c.pruned > 0)
            ASSERT_TRUE(WaitUntil([&] { return journal.GetHealth().pruned == c.pruned; }, 5s));
        else
            std::this_thread::sleep_for(300ms); // many pruning intervals
        EXPECT_EQ(journal.GetHealth().pruned, c.pruned);
        EXPECT_EQ(journal.GetHealth().written, 101u);
        EXPECT_EQ(journal.GetHealth().lost, 0u);
        EXPECT_TRUE(journal.TakeNotices().empty());

        CJournalStore reader;
        ASSERT_TRUE(reader.OpenForReading(Path(), error)) << error;
        // The 100 current records, plus the old one when it was kept.
        EXPECT_EQ(reader.RecordCount(), static_cast<std::int64_t>(101 - c.pruned));
        // Closed before the next case removes the file.
        journal.Close();
    }
}

// While a message is handled its records wait on the agent's thread: the
// writer gets them (and is woken) only when holding ends, in the order they
// came and with the times they came at.
TEST_F(JournalTest, HeldRecordsReachTheWriterWhenHoldingEndsWithTheirOwnTimes)
{
    CJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(Path(), CJournal::Settings{}, error)) << error;
    journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "first", "T"));
    ASSERT_TRUE(journal.WaitUntilWritten());
    // The new file's first pruning steps come 100 ms apart; after them the
    // writer sleeps until it is woken (or for seconds).
    std::this_thread::sleep_for(300ms);

    journal.HoldRecords(true);
    journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "held", "T-held"));
    journal.Record(Make(0, "robot", "out", "answer", "client/echoMessage", "held", "T-held"));
    // Held records are not in the writer's queue, so the wait succeeds while both are still
    // unwritten, as the count of 1 below confirms.
    EXPECT_TRUE(journal.WaitUntilWritten());
    std::this_thread::sleep_for(300ms); // many times the writer's gathering time
    EXPECT_EQ(journal.GetHealth().written, 1u);

    // Taken just before release; the held records were recorded at least 300 ms earlier, so their
    // times must lie more than 250 ms before this moment.
    const std::int64_t releasedUs = NowUs();
    journal.HoldRecords(false);
    EXPECT_TRUE(WaitUntil([&] { return journal.GetHealth().written == 3; }, 5s));
    journal.Close();

    CJournalStore reader;
    ASSERT_TRUE(reader.OpenForReading(Path(), error)) << error;
    CJournalStore::Filter filter;
    filter.correlationId = "held";
    std::vector<JournalRecord> held;
    ASSERT_TRUE(reader.Query(filter, held, error)) << error;
    ASSERT_EQ(Names(held), (std::vector<std::string>{"server/echoMessage", "client/echoMessage"}));
    for (const JournalRecord& record : held)
        EXPECT_LT(record.timeUs, releasedUs - 250 * 1000) << "stamped when recorded, not when handed over";
}

// Another program holds the file locked: records are lost (and counted), the
// operator is told once however many batches fail, and once more when
// writing works again.
TEST_F(JournalTest, ALockedFileCostsRecordsIsToldOnceAndWritingResumesAfterwards)
{
    CJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(Path(), CJournal::Settings{}, error)) << error;
    journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "first", "T"));
    ASSERT_TRUE(journal.WaitUntilWritten());

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &other), SQLITE_OK);
    // The exclusive transaction keeps the journal from writing until the rollback below. Waiting
    // after each record puts each of the three in a batch of its own.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int batch = 0; batch < 3; ++batch)
    {
        journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "locked", "T"));
        ASSERT_TRUE(journal.WaitUntilWritten());
    }
    std::vector<std::string> notices = journal.TakeNotices();
    // Three failed batches give a single notice.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("cannot write"), std::string::npos) << notices[0];
    EXPECT_FALSE(journal.GetHealth().writing);
    // Each of the three records recorded under the lock is lost.
    EXPECT_EQ(journal.GetHealth().lost, 3u);

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "after", "T"));
    ASSERT_TRUE(journal.WaitUntilWritten());
    notices = journal.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "writing again to " + Path());
    EXPECT_TRUE(journal.GetHealth().writing);
    // Only the record from before the lock and the one from after it were written.
    EXPECT_EQ(journal.GetHealth().written, 2u);
    journal.Close();
}

// More records than the writer's queue holds (a flood of large messages):
// the rest are lost and counted, and the operator is told once when it
// starts and once when the writer has caught up, with how many were lost.
TEST_F(JournalTest, RecordsBeyondTheQueueAreLostAndToldOnceWithTheirCount)
{
    CJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(Path(), CJournal::Settings{}, error)) << error;
    // The startup notices are drained so that only the flood's notices are counted below.
    ASSERT_TRUE(journal.WaitUntilWritten());
    journal.TakeNotices();

    // Held, they reach the queue all at once, faster than any writer.
    journal.HoldRecords(true);
    for (int i = 0; i < 100; ++i)
    {
        JournalRecord record = Make(0, "hwn-tcp", "in", "frame", "RBT_CallPatientForTreatment", "", "T");
        // At 1 MiB each, 100 MiB reach the queue at once when holding ends.
        record.payload.assign(1024 * 1024, 'x');
        journal.Record(std::move(record));
    }
    journal.HoldRecords(false);
    // Read right after release: the queue had to refuse some records on the spot, but not all of
    // them.
    const std::uint64_t lost = journal.GetHealth().lost;
    EXPECT_GT(lost, 0u);
    EXPECT_LT(lost, 100u);
    std::vector<std::string> notices = journal.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "the writer cannot keep up with the messages; records are lost until it catches up (" +
                              Path() + ")");

    ASSERT_TRUE(journal.WaitUntilWritten(30s));
    journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "after", "T"));
    ASSERT_TRUE(journal.WaitUntilWritten());
    notices = journal.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "the writer has caught up; " + std::to_string(lost) + " records were lost");
    // No record came before the flood, so written is the 100 − lost that got in plus the one
    // recorded after it.
    EXPECT_EQ(journal.GetHealth().written, 100u - lost + 1);

    // The write-ahead log grew to the large batch; the next checkpoints cut it back.
    for (int i = 0; i < 3; ++i)
    {
        journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "later", "T"));
        ASSERT_TRUE(journal.WaitUntilWritten());
    }
    // The 16 MiB limit is far below the burst's size, so a log still at its grown size would fail
    // the check.
    EXPECT_LE(std::filesystem::file_size(Path() + "-wal"), 16u * 1024 * 1024);
    journal.Close();
}

// Damage confined to the table of runs is damage all the same: the file is
// set aside and a new one started, so that runs are kept again.
TEST_F(JournalTest, ADamagedRunsTableSetsTheFileAside)
{
    std::string error;
    {
        CJournal journal;
        ASSERT_TRUE(journal.Open(Path(), CJournal::Settings{}, error)) << error;
        journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "before", "T"));
        ASSERT_TRUE(journal.WaitUntilWritten());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // sqlite_master gives the page number of the runs table's root.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'runs'", -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const long long rootPage = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    {
        constexpr long long kPageSize = 4096;
        std::fstream file(Path(), std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers pages from 1, so with 4096-byte pages the root page starts at (rootPage −
        // 1) × 4096; page 3, for example, starts at byte 8192.
        file.seekp((rootPage - 1) * kPageSize);
        const std::string garbage(kPageSize, '\xAB');
        file.write(garbage.data(), kPageSize);
    }

    CJournal journal;
    // Opening succeeds despite the damage; setting the file aside is reported through the notice
    // below.
    ASSERT_TRUE(journal.Open(Path(), CJournal::Settings{}, error)) << error;
    journal.Record(Make(0, "robot", "in", "request", "server/echoMessage", "after", "T"));
    ASSERT_TRUE(journal.WaitUntilWritten());
    const std::vector<std::string> notices = journal.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(" was damaged; renamed to "), std::string::npos) << notices[0];
    EXPECT_EQ(journal.GetHealth().renamedAside, 1u);
    EXPECT_EQ(journal.GetHealth().written, 1u);
    journal.Close();

    CJournalStore reader;
    ASSERT_TRUE(reader.OpenForReading(Path(), error)) << error;
    // The new file holds only the record written after the damage; "before" left with the renamed
    // file.
    EXPECT_EQ(reader.RecordCount(), 1);
}

TEST(JournalText, TimesOnTheCommandLine)
{
    // Local noon built field by field; tm_isdst = -1 lets mktime decide whether daylight saving
    // applies.
    std::tm noon{};
    noon.tm_year = 2026 - 1900;
    noon.tm_mon = 11;
    noon.tm_mday = 13;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    // A quarter second past noon, so relative times keep the fraction while dates and clock times
    // fall on whole seconds.
    const std::int64_t nowUs = static_cast<std::int64_t>(std::mktime(&noon)) * 1000000 + 250000;
    // The midnight that starts the same day: now, minus the quarter second and twelve hours.
    const std::int64_t midnight = nowUs - 250000 - 12 * 3600LL * 1000000;
    struct Case
    {
        const char* text;
        bool ok;
        std::int64_t expected;
        std::int64_t lastAfter = 0; // how far the last microsecond it names lies past `expected`
    };
    constexpr std::int64_t kSecond = 1000000;
    // A relative time names an instant, so its start and last coincide; "90s" is nowUs −
    // 90,000,000. A date names its whole day, from midnight to 86,399,999,999 µs later. A minute
    // ends 59,999,999 µs after its start. A clock time on its own falls on the day of nowUs.
    const Case cases[] = {
        {"now", true, nowUs},
        {"90s", true, nowUs - 90LL * 1000000},
        {"15m", true, nowUs - 15 * 60LL * 1000000},
        {"2h", true, nowUs - 2 * 3600LL * 1000000},
        {"7d", true, nowUs - 7 * 86400LL * 1000000},
        {"2026-12-13", true, midnight, 86400 * kSecond - 1},
        {"2026-12-13 10:32", true, midnight + (10 * 3600 + 32 * 60) * 1000000LL, 60 * kSecond - 1},
        {"2026-12-13T10:32:05", true, midnight + (10 * 3600 + 32 * 60 + 5) * 1000000LL, kSecond - 1},
        {"10:32", true, midnight + (10 * 3600 + 32 * 60) * 1000000LL, 60 * kSecond - 1},
        {"", false, 0},
        {"yesterday", false, 0},
        {"15x", false, 0},
        {"2026-13-01", false, 0},
        {"2026-02-31", false, 0},
        {"999999999d", false, 0},
        {"2026-12-13 25:00", false, 0},
        {"2026-12-13 10:32 extra", false, 0},
        {"10:3", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::int64_t startUs = 0;
        std::int64_t lastUs = 0;
        // Refused inputs return false: an unknown word or unit, month 13, a day the month lacks, a
        // span of days too long for int64 microseconds, hour 25, trailing text and a one-digit
        // minute. Their outputs are not checked.
        EXPECT_EQ(ParseJournalTimeRange(c.text, nowUs, startUs, lastUs), c.ok);
        if (c.ok)
        {
            EXPECT_EQ(startUs, c.expected);
            EXPECT_EQ(lastUs, c.expected + c.lastAfter);
        }
    }
}

// The batch the agent's thread fills packs records into one buffer: each
// comes back field for field, empty texts, bytes of every value and a large
// payload included, and clearing gives a burst's buffer back.
TEST(JournalBatch, GivesBackEveryRecordAsAppended)
{
    JournalRecord first = Make(1700000000LL * 1000000, "robot", "in", "request", "server/echoMessage", "c-1", "T1");
    first.patientId = "11122233";
    // Four bytes with a zero byte inside and a byte above 0x7f, kept by the explicit length, so
    // the batch must neither stop at a zero nor change non-UTF-8 bytes.
    first.payload = std::string("a\0b\xff", 4);
    // A negative time and empty texts test the edges of the packing, and a 3 MiB payload tests a
    // large field.
    JournalRecord second = Make(-5, "hwn-http", "in", "answer", "", "", "");
    second.result = "HTTP 503";
    second.durationMs = 0.25;
    second.peer = "127.0.0.1:4000";
    second.payload = std::string(3 * 1024 * 1024, 'x');
    // A default record, with every field at its default value.
    JournalRecord empty;

    CJournalBatch batch;
    for (const JournalRecord* record : {&first, &second, &empty})
        batch.Append(*record);
    ASSERT_EQ(batch.Size(), 3u);
    std::vector<JournalRecord> back;
    // Each view is copied into a JournalRecord field by field so that it can be compared with the
    // record it came from.
    batch.ForEach(
        [&](const JournalRecordView& view)
        {
            JournalRecord record;
            record.timeUs = view.timeUs;
            record.link = view.link;
            record.direction = view.direction;
            record.kind = view.kind;
            record.name = view.name;
            record.correlationId = view.correlationId;
            record.traceId = view.traceId;
            record.patientId = view.patientId;
            record.result = view.result;
            record.durationMs = view.durationMs;
            record.peer = view.peer;
            record.payload = view.payload;
            back.push_back(record);
        });
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < back.size(); ++i)
    {
        const JournalRecord& want = i == 0 ? first : i == 1 ? second : empty;
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].timeUs, want.timeUs);
        EXPECT_EQ(std::tie(back[i].link, back[i].direction, back[i].kind, back[i].name, back[i].correlationId,
                           back[i].traceId, back[i].patientId, back[i].result, back[i].peer),
                  std::tie(want.link, want.direction, want.kind, want.name, want.correlationId, want.traceId,
                           want.patientId, want.result, want.peer));
        EXPECT_EQ(back[i].durationMs, want.durationMs);
        // Compared with EXPECT_TRUE so that a mismatch does not print two 3 MiB payloads.
        EXPECT_TRUE(back[i].payload == want.payload);
    }

    batch.Clear();
    EXPECT_TRUE(batch.Empty());
    // Clear leaves no bytes behind, and the batch takes new records afterwards.
    EXPECT_EQ(batch.Bytes(), 0u);
    batch.Append(first);
    EXPECT_EQ(batch.Size(), 1u);
}

TEST(JournalText, JsonLinesAndTableCellsStayOnOneLine)
{
    JournalRecord record = Make(1700000000LL * 1000000, "hwn-http", "in", "answer", "RBT_CheckPatient", "", "T9");
    // A pretty-printed payload with line breaks, tabs and non-ASCII text.
    record.payload = "{\n\t\"RESULT\" : \"OK\",\n\t\"PAT_NM\" : \"사아자\"\n}";
    record.durationMs = 12.5;
    const std::string json = JournalRecordJson(record);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_NE(json.find(R"("api":"RBT_CheckPatient")"), std::string::npos) << json;
    // An empty correlation id comes out as JSON null, not as an empty string.
    EXPECT_NE(json.find(R"("correlation_id":null)"), std::string::npos) << json;
    EXPECT_NE(json.find("사아자"), std::string::npos) << "UTF-8 unescaped: " << json;

    CJournal journal; // the agent's trace ids differ only at their end
    record.traceId = journal.NewTraceId();
    const std::string table = FormatJournalTable({record});
    // Two line ends for one record, although the payload holds three line breaks of its own.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2);
    // Surrounded by spaces, the whole trace id appears, not a shortened form.
    EXPECT_NE(table.find(" " + record.traceId + " "), std::string::npos) << "the whole trace id:\n" << table;
    EXPECT_EQ(OneLine("가나다라", 7), "가...") << "never cut inside a character";

    // Whole kinds and HTTP statuses; a peer's control characters shown, not
    // sent to the terminal, in the table and in a trace.
    record.kind = "registration-failed";
    record.result = "HTTP 503";
    // An escape sequence, a carriage return and a bell inside a correlation id.
    record.correlationId = "c\x1b[31m\r\x07";
    for (const std::string& text : {FormatJournalTable({record}), FormatJournalTrace({record})})
    {
        SCOPED_TRACE(text);
        EXPECT_NE(text.find("registration-failed "), std::string::npos);
        EXPECT_NE(text.find("HTTP 503 "), std::string::npos);
        // The escape becomes its control picture U+241B, the carriage return a space, and the bell
        // its picture U+2407.
        EXPECT_NE(text.find("c\u241b[31m \u2407"), std::string::npos);
        EXPECT_EQ(text.find_first_of("\x1b\r\x07"), std::string::npos);
    }
    // A C1 control has no picture: U+FFFD, as in the log.
    record.payload = "a\u009b31mb";
    EXPECT_NE(FormatJournalTable({record}).find("a\ufffd31mb"), std::string::npos) << FormatJournalTable({record});
}
