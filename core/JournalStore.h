#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/JournalBatch.h"
#include "core/JournalRecord.h"

struct sqlite3;

// The journal's SQLite file: one table of records, written in batches by the
// journal's writer thread and read by --history, --trace and the history
// dialog, each with its own store. The file is in WAL mode, so readers never
// wait for the writer nor the writer for them. Every operation reports
// failure by its result and a text; nothing throws.
class CJournalStore final
{
public:
    // What a search asks for; empty fields and 0 times do not filter. A
    // correlation id or a patient brings the whole chain of each matching
    // record (every record sharing its trace id).
    struct Filter
    {
        std::string correlationId;
        std::string patientId;
        std::string api; // a topic ("server/checkPatient"), its last part ("checkPatient") or an HWN API name
        std::int64_t sinceUs = 0;
        std::int64_t untilUs = 0;
        int limit = 0; // the newest `limit` matches; 0 = all
    };

    // What the file knows of the run of the agent before this one.
    struct Run
    {
        bool found = false;   // false for a new file, or one from before runs were kept
        bool stopped = false; // it ended in order
        std::int64_t startedUs = 0;
        std::int64_t lastRecordUs = 0; // the newest record in the file, 0 when there is none
    };

    CJournalStore() = default;
    ~CJournalStore();

    CJournalStore(const CJournalStore&) = delete;
    CJournalStore& operator=(const CJournalStore&) = delete;

    // Opens the file for writing, creating it (readable by its owner only) and
    // its table when missing.
    bool OpenForWriting(const std::string& path, std::string& error);
    // Opens an existing file for reading; false when there is none.
    bool OpenForReading(const std::string& path, std::string& error);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }

    // SQLite's primary result code of the last failure, 0 after a success.
    int LastErrorCode() const { return m_lastCode; }
    // The file is damaged or not an SQLite file at all.
    static bool IsCorruption(int code);
    // The disk (or the file system's quota) is full.
    static bool IsDiskFull(int code);

    // Writes the records in one transaction: all or none.
    bool Insert(const CJournalBatch& records, std::string& error);
    bool Insert(const std::vector<JournalRecord>& records, std::string& error);

    // The run of the agent that writes the file: StartRun remembers it and
    // tells what the file knows of the run before; StopRun marks it stopped
    // in order. A run still unmarked when the next one starts ended without
    // a stop (killed, crashed, the power cut).
    bool StartRun(std::int64_t nowUs, Run& previous, std::string& error);
    bool StopRun(std::int64_t nowUs, std::string& error);

    // One small step of pruning: deletes at most `maxRows` records older than
    // `cutoffUs`; when there are none but the records take more than
    // `maxBytes`, the oldest ones instead: as many as the excess holds at the
    // mean record size, at most `maxRows`. Then hands a bounded number of
    // freed pages back to the file system. Returns the records deleted, -1 on
    // failure.
    int PruneStep(std::int64_t cutoffUs, std::int64_t maxBytes, int maxRows, std::string& error);
    // Bytes the records take in the file (free pages not counted).
    std::int64_t UsedBytes();
    std::int64_t RecordCount();
    // The ids from the oldest record's to the newest's: the records' number
    // as far as none in between has gone, known without counting them.
    std::int64_t IdSpan();
    // Pages freed by pruning that later steps still hand back.
    std::int64_t FreePages();

    // Hands the page cache back to the allocator, and what the allocator holds
    // unused back to the system: for a writer that has gone quiet.
    void ReleaseMemory();

    // Matching records, oldest first.
    bool Query(const Filter& filter, std::vector<JournalRecord>& records, std::string& error);
    // Every record of one chain, oldest first: the records whose trace id is
    // `id`, or when there are none, the chain of the newest record whose
    // correlation id is `id`.
    bool Trace(const std::string& id, std::vector<JournalRecord>& records, std::string& error);

private:
    bool OpenReader(const std::string& path, bool immutable, std::string& error);
    bool Execute(const char* sql, std::string& error);
    bool Fail(const char* what, std::string& error);
    std::int64_t PragmaValue(const char* pragma);

    sqlite3* m_db = nullptr;
    int m_lastCode = 0;
    std::int64_t m_runId = 0;         // this run's row, 0 when none
    bool m_incrementalVacuum = false; // the file for writing gives free pages back step by step
};
