#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/JournalBatch.h"
#include "core/JournalRecord.h"
#include "core/SecretText.h"

class CJournalStore;

// Wall-clock microseconds since the Unix epoch, as records are stamped.
std::int64_t JournalNowUs();

// The message journal: every message that crosses a link and the events that
// explain them, kept in an SQLite file for --history, --trace and the history
// dialog. Records are queued on the agent's thread (a lock and a copy into
// one buffer) and written in batches by a writer thread of the journal's own,
// so a slow disk never slows the links. Faults (a full disk, a locked or read-only file) cost
// records, never the relay; a damaged file is renamed aside and a new one
// started.
class CJournal final
{
public:
    struct Settings
    {
        int retentionDays = 14; // records older than this go; 0 keeps them
        int maxMb = 512;        // the oldest records go while the file holds more; 0 = no bound
    };

    // What the operator and /metrics see; read on the agent's thread.
    struct Health
    {
        bool open = false;
        bool writing = true; // false while a fault keeps records from the file
        std::string fault;   // the last fault, "" when there is none
        std::uint64_t written = 0;
        std::uint64_t lost = 0; // records that never reached the file
        std::uint64_t faults = 0;
        std::uint64_t renamedAside = 0; // damaged files set aside
        std::uint64_t pruned = 0;
    };

    CJournal();
    ~CJournal();

    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    // Starts the writer on `path`. The file itself is opened by the writer; a
    // failure there shows as a fault. False, with the reason, when its
    // directory does not exist.
    bool Open(const std::string& path, const Settings& settings, std::string& error);
    // Writes what is queued and stops the writer; safe to repeat.
    void Close();
    bool IsOpen() const { return m_open; }
    const std::string& Path() const { return m_path; }

    // Queues a record; its time is set now when it has none. Nothing happens
    // while the journal is closed.
    void Record(JournalRecord record);
    // A secret no record may hold (see CSecretText): masked in every text.
    void SetSecret(const std::string& secret) { m_secret.Set(secret); }
    // While held, records (stamped as they come) wait on the agent's thread;
    // when holding ends they go to the writer in the order they came, and
    // wake it. The agent holds them while it handles a message, so that
    // neither the lock, the copy nor the writer's wake-up delays its answer.
    void HoldRecords(bool hold);
    // An event that explains what happened to messages on `link`.
    void RecordEvent(const char* link, const char* kind, std::string name, std::string text, std::string traceId = {});

    // Trace ids tie a robot request, the HWN call it caused, HWN's answer and
    // the robot's answer together. The current trace is the one of the event
    // the agent is handling; records made meanwhile carry it.
    std::string NewTraceId();
    const std::string& CurrentTrace() const { return m_currentTrace; }

    // Makes `traceId` current for as long as it lives.
    class CTraceScope final
    {
    public:
        CTraceScope(CJournal& journal, std::string traceId)
            : m_journal(journal)
            , m_saved(std::move(journal.m_currentTrace))
        {
            m_journal.m_currentTrace = std::move(traceId);
        }
        ~CTraceScope() { m_journal.m_currentTrace = std::move(m_saved); }

        CTraceScope(const CTraceScope&) = delete;
        CTraceScope& operator=(const CTraceScope&) = delete;

    private:
        CJournal& m_journal;
        std::string m_saved;
    };

    Health GetHealth() const;
    // What the operator should be told, once each, since the last call: a
    // fault that stopped writing, writing working again, a damaged file set aside.
    std::vector<std::string> TakeNotices();

    // Waits until everything queued so far is written (or lost); for tests and
    // for readers in the same process.
    bool WaitUntilWritten(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // How often the writer looks for records to prune (tests shorten it).
    void SetPruneInterval(std::chrono::milliseconds interval) { m_pruneIntervalMs = interval.count(); }

private:
    // Hands records to the writer (under the lock) and wakes it when they start a batch.
    void Queue(const JournalRecord* records, std::size_t count);
    void WriterMain();
    void WriteBatch(CJournalBatch& batch);
    void PruneIfDue(std::chrono::steady_clock::time_point now);
    bool EnsureStore();
    // Opens the file and starts this run in it (see CJournalStore::StartRun);
    // a run before that ended without a stop is recorded and told. False when
    // the file cannot be opened or is damaged.
    bool OpenStoreForWriting(std::string& error);
    // With m_mutex held: records start to be lost for want of room in the
    // queue, or are not any more.
    void NoteOverflow(bool overflowing);
    bool StartRun(std::string& error);
    // A damaged file is renamed aside (with its -wal and -shm) and a new one started.
    bool RenameAsideAndReopen();
    void SetFault(const std::string& fault);
    void ClearFault();

    std::string m_path;
    Settings m_settings;
    CSecretText m_secret;
    bool m_open = false;
    std::int64_t m_openedUs = 0; // when Open started this run
    std::string m_currentTrace;
    std::string m_tracePrefix;
    std::uint64_t m_traceCounter = 0;
    bool m_holding = false;
    std::vector<JournalRecord> m_held;

    // Shared with the writer thread, under m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    CJournalBatch m_pending;
    std::uint64_t m_queued = 0;   // records accepted by Record
    std::uint64_t m_finished = 0; // records written or lost
    bool m_stop = false;
    bool m_flushNow = false;
    bool m_writeAtBytesTold = false; // the writer was woken for a large batch
    bool m_overflowing = false;      // records are lost because too many wait
    std::uint64_t m_lostBeforeOverflow = 0;
    Health m_health;
    std::vector<std::string> m_notices;

    std::atomic<std::int64_t> m_pruneIntervalMs{60000};
    std::thread m_writer;

    // Writer thread only.
    std::unique_ptr<CJournalStore> m_store;
    std::chrono::steady_clock::time_point m_nextOpenTry{};
    std::chrono::steady_clock::time_point m_nextPrune{};
};
