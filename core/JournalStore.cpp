#include "core/JournalStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

namespace
{
// The writer waits this long for a lock another program holds (a reader
// mid-checkpoint, say) before the batch counts as failed.
constexpr int kWriteBusyTimeoutMs = 200;
constexpr int kReadBusyTimeoutMs = 2000;
// Pages handed back to the file system per pruning step (4 KiB each).
constexpr int kVacuumPagesPerStep = 1024;
// PRAGMA auto_vacuum's value for INCREMENTAL.
constexpr int kIncrementalVacuum = 2;

// auto_vacuum must be set before the first table exists (and before the
// switch to WAL writes the file's first page); it lets pruning give space
// back in small steps instead of one long VACUUM.
const char* const kSchema = "PRAGMA auto_vacuum = INCREMENTAL;"
                            "CREATE TABLE IF NOT EXISTS records("
                            " id INTEGER PRIMARY KEY,"
                            " time_us INTEGER NOT NULL,"
                            " link TEXT NOT NULL,"
                            " direction TEXT NOT NULL,"
                            " kind TEXT NOT NULL,"
                            " name TEXT,"
                            " correlation_id TEXT,"
                            " trace_id TEXT,"
                            " patient_id TEXT,"
                            " result TEXT,"
                            " duration_ms REAL,"
                            " peer TEXT,"
                            " payload TEXT);"
                            "CREATE INDEX IF NOT EXISTS records_time ON records(time_us);"
                            "CREATE INDEX IF NOT EXISTS records_correlation ON records(correlation_id)"
                            " WHERE correlation_id IS NOT NULL;"
                            "CREATE INDEX IF NOT EXISTS records_trace ON records(trace_id) WHERE trace_id IS NOT NULL;"
                            "CREATE INDEX IF NOT EXISTS records_patient ON records(patient_id)"
                            " WHERE patient_id IS NOT NULL;"
                            // One row per run of the agent on this file, its stop
                            // written at an orderly stop.
                            "CREATE TABLE IF NOT EXISTS runs("
                            " id INTEGER PRIMARY KEY,"
                            " started_us INTEGER NOT NULL,"
                            " stopped_us INTEGER);";

// Runs the file remembers; older rows go as new runs start.
constexpr int kRunsKept = 100;

const char* const kColumns = "id, time_us, link, direction, kind, name, correlation_id, trace_id, patient_id, result, "
                             "duration_ms, peer, payload";

// A prepared statement that finalises itself.
class CStatement final
{
public:
    CStatement(sqlite3* db, const std::string& sql)
    {
        m_rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_statement, nullptr);
    }
    ~CStatement() { sqlite3_finalize(m_statement); }

    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;

    bool Ok() const { return m_rc == SQLITE_OK && m_statement; }
    sqlite3_stmt* get() const { return m_statement; }

    // Binds text, even when empty (a column that is never NULL).
    void BindRequiredText(int index, std::string_view text)
    {
        sqlite3_bind_text(m_statement, index, text.data() ? text.data() : "", static_cast<int>(text.size()),
                          SQLITE_STATIC);
    }

    // Binds text, or NULL for an empty one.
    void BindText(int index, std::string_view text)
    {
        if (text.empty())
            sqlite3_bind_null(m_statement, index);
        else
            sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }

private:
    sqlite3_stmt* m_statement = nullptr;
    int m_rc = SQLITE_ERROR;
};

std::string ColumnText(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

JournalRecord ReadRecord(sqlite3_stmt* statement)
{
    JournalRecord record;
    record.id = sqlite3_column_int64(statement, 0);
    record.timeUs = sqlite3_column_int64(statement, 1);
    record.link = ColumnText(statement, 2);
    record.direction = ColumnText(statement, 3);
    record.kind = ColumnText(statement, 4);
    record.name = ColumnText(statement, 5);
    record.correlationId = ColumnText(statement, 6);
    record.traceId = ColumnText(statement, 7);
    record.patientId = ColumnText(statement, 8);
    record.result = ColumnText(statement, 9);
    record.durationMs = sqlite3_column_type(statement, 10) == SQLITE_NULL ? -1 : sqlite3_column_double(statement, 10);
    record.peer = ColumnText(statement, 11);
    record.payload = ColumnText(statement, 12);
    return record;
}

// `path` as a file: URI for SQLite, with the characters that mean something
// in a URI escaped.
std::string FileUri(const std::string& path)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : path)
    {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f)
        {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xf];
        }
        else
            uri += static_cast<char>(c);
    }
    return uri;
}

// Creates the file readable and writable by its owner only before SQLite
// opens it: SQLite would create it with the process's default mode, and its
// -wal and -shm files take the mode of the database file.
bool CreatePrivateFile(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        const int openError = errno; // the look below sets its own
        if (openError == EACCES || openError == EROFS)
        {
            // Maybe only we may not write it: SQLite then opens it for reading.
            if (::access(path.c_str(), F_OK) == 0)
                return true;
        }
        error = "cannot create " + path + ": " + std::strerror(openError);
        return false;
    }
    ::close(fd);
    return true;
}
}

CJournalStore::~CJournalStore()
{
    Close();
}

bool CJournalStore::IsCorruption(int code)
{
    return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
}

bool CJournalStore::IsDiskFull(int code)
{
    return (code & 0xff) == SQLITE_FULL;
}

bool CJournalStore::Fail(const char* what, std::string& error)
{
    m_lastCode = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_ERROR;
    error = std::string(what) + ": " + (m_db ? sqlite3_errmsg(m_db) : "no database");
    return false;
}

bool CJournalStore::Execute(const char* sql, std::string& error)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return true;
    m_lastCode = sqlite3_extended_errcode(m_db);
    error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return false;
}

bool CJournalStore::OpenForWriting(const std::string& path, std::string& error)
{
    Close();
    m_lastCode = 0;
    if (!CreatePrivateFile(path, error))
    {
        m_lastCode = SQLITE_CANTOPEN;
        return false;
    }
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
    {
        Fail("cannot open", error);
        Close();
        return false;
    }
    sqlite3_busy_timeout(m_db, kWriteBusyTimeoutMs);
    // WAL: readers (--history, the dialog) and the writer never block each
    // other. NORMAL sync: a power cut may lose the last batches, never the file.
    // The write-ahead log grows to the largest batch (tens of megabytes under
    // a flood) and would keep that size for good; after each checkpoint it is
    // cut back to 16 MiB, so the disk the journal takes stays near max-mb.
    if (!Execute(kSchema, error) ||
        !Execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 16777216;",
                 error))
    {
        const int code = m_lastCode;
        Close();
        m_lastCode = code;
        return false;
    }
    if (sqlite3_db_readonly(m_db, "main") == 1)
    {
        Close();
        m_lastCode = SQLITE_READONLY;
        error = path + " is read-only";
        return false;
    }
    // A file made without incremental auto-vacuum keeps its free pages:
    // pruning must not keep trying to hand them back.
    m_incrementalVacuum = PragmaValue("auto_vacuum") == kIncrementalVacuum;
    return true;
}

bool CJournalStore::OpenForReading(const std::string& path, std::string& error)
{
    Close();
    m_lastCode = 0;
    if (::access(path.c_str(), F_OK) != 0)
    {
        m_lastCode = SQLITE_CANTOPEN;
        error = "no journal at " + path;
        return false;
    }
    if (OpenReader(path, false, error))
        return true;
    // A journal in WAL mode needs its -shm file to be read. Closed cleanly,
    // the journal has none, and where none can be made (a read-only medium,
    // a folder the reader may not write) it is read as a file nobody writes.
    const int code = m_lastCode & 0xff;
    if ((code != SQLITE_CANTOPEN && code != SQLITE_READONLY) || ::access((path + "-shm").c_str(), F_OK) == 0)
        return false;
    return OpenReader(path, true, error);
}

bool CJournalStore::OpenReader(const std::string& path, bool immutable, std::string& error)
{
    Close();
    const std::string name = immutable ? FileUri(path) + "?immutable=1" : path;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (immutable ? SQLITE_OPEN_URI : 0);
    if (sqlite3_open_v2(name.c_str(), &m_db, flags, nullptr) != SQLITE_OK)
    {
        Fail("cannot open", error);
        Close();
        return false;
    }
    sqlite3_busy_timeout(m_db, kReadBusyTimeoutMs);
    CStatement probe(m_db, "SELECT 1 FROM records LIMIT 1");
    if (!probe.Ok())
    {
        Fail("cannot read", error);
        Close();
        return false;
    }
    m_lastCode = 0;
    return true;
}

void CJournalStore::ReleaseMemory()
{
    if (m_db)
        sqlite3_db_release_memory(m_db);
#ifdef __GLIBC__
    // glibc does not shrink a thread's arena by itself, and the writer's
    // allocations live in one of their own. malloc_trim goes through every
    // arena, taking each one's lock once: cheap enough after two quiet seconds.
    ::malloc_trim(0);
#endif
}

void CJournalStore::Close()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_runId = 0;
}

bool CJournalStore::Insert(const std::vector<JournalRecord>& records, std::string& error)
{
    CJournalBatch batch;
    for (const JournalRecord& record : records)
        batch.Append(record);
    return Insert(batch, error);
}

bool CJournalStore::Insert(const CJournalBatch& records, std::string& error)
{
    if (!m_db)
        return Fail("cannot write", error);
    if (!Execute("BEGIN IMMEDIATE", error))
        return false;
    CStatement insert(m_db, "INSERT INTO records(time_us, link, direction, kind, name, correlation_id, trace_id, "
                            "patient_id, result, duration_ms, peer, payload) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
    const auto rollBack = [&]
    {
        const int code = m_lastCode;
        std::string ignored;
        Execute("ROLLBACK", ignored);
        m_lastCode = code;
        return false;
    };
    if (!insert.Ok())
    {
        Fail("cannot write", error);
        return rollBack();
    }
    bool stepped = true;
    records.ForEach(
        [&](const JournalRecordView& record)
        {
            if (!stepped)
                return;
            sqlite3_stmt* statement = insert.get();
            sqlite3_bind_int64(statement, 1, record.timeUs);
            insert.BindRequiredText(2, record.link);
            insert.BindRequiredText(3, record.direction);
            insert.BindRequiredText(4, record.kind);
            insert.BindText(5, record.name);
            insert.BindText(6, record.correlationId);
            insert.BindText(7, record.traceId);
            insert.BindText(8, record.patientId);
            insert.BindText(9, record.result);
            if (record.durationMs < 0)
                sqlite3_bind_null(statement, 10);
            else
                sqlite3_bind_double(statement, 10, record.durationMs);
            insert.BindText(11, record.peer);
            insert.BindText(12, record.payload);
            stepped = sqlite3_step(statement) == SQLITE_DONE;
            sqlite3_reset(statement);
        });
    if (!stepped)
    {
        Fail("cannot write", error);
        return rollBack();
    }
    if (!Execute("COMMIT", error))
        return rollBack();
    m_lastCode = 0;
    return true;
}

std::int64_t CJournalStore::PragmaValue(const char* pragma)
{
    CStatement statement(m_db, std::string("PRAGMA ") + pragma);
    if (!statement.Ok() || sqlite3_step(statement.get()) != SQLITE_ROW)
        return 0;
    return sqlite3_column_int64(statement.get(), 0);
}

std::int64_t CJournalStore::UsedBytes()
{
    if (!m_db)
        return 0;
    return (PragmaValue("page_count") - PragmaValue("freelist_count")) * PragmaValue("page_size");
}

std::int64_t CJournalStore::FreePages()
{
    return m_db && m_incrementalVacuum ? PragmaValue("freelist_count") : 0;
}

std::int64_t CJournalStore::IdSpan()
{
    // From the ends of the id index, where counting would read every row.
    CStatement statement(m_db, "SELECT max(id) - min(id) + 1 FROM records");
    if (!statement.Ok() || sqlite3_step(statement.get()) != SQLITE_ROW)
        return 0;
    return sqlite3_column_int64(statement.get(), 0);
}

bool CJournalStore::StartRun(std::int64_t nowUs, Run& previous, std::string& error)
{
    previous = Run{};
    if (!m_db)
        return Fail("cannot start a run", error);
    {
        CStatement last(m_db, "SELECT started_us, stopped_us FROM runs ORDER BY id DESC LIMIT 1");
        if (!last.Ok())
            return Fail("cannot read the runs", error);
        if (sqlite3_step(last.get()) == SQLITE_ROW)
        {
            previous.found = true;
            previous.startedUs = sqlite3_column_int64(last.get(), 0);
            previous.stopped = sqlite3_column_type(last.get(), 1) != SQLITE_NULL;
        }
    }
    {
        // Through the time index: one step, however many records there are.
        CStatement newest(m_db, "SELECT max(time_us) FROM records");
        if (newest.Ok() && sqlite3_step(newest.get()) == SQLITE_ROW)
            previous.lastRecordUs = sqlite3_column_int64(newest.get(), 0);
    }
    CStatement insert(m_db, "INSERT INTO runs(started_us) VALUES(?)");
    if (!insert.Ok())
        return Fail("cannot start a run", error);
    sqlite3_bind_int64(insert.get(), 1, nowUs);
    if (sqlite3_step(insert.get()) != SQLITE_DONE)
        return Fail("cannot start a run", error);
    m_runId = sqlite3_last_insert_rowid(m_db);
    CStatement trim(m_db, "DELETE FROM runs WHERE id <= ?");
    if (trim.Ok())
    {
        sqlite3_bind_int64(trim.get(), 1, m_runId - kRunsKept);
        sqlite3_step(trim.get());
    }
    return true;
}

bool CJournalStore::StopRun(std::int64_t nowUs, std::string& error)
{
    if (!m_db || m_runId == 0)
        return Fail("cannot stop the run", error);
    CStatement update(m_db, "UPDATE runs SET stopped_us = ? WHERE id = ?");
    if (!update.Ok())
        return Fail("cannot stop the run", error);
    sqlite3_bind_int64(update.get(), 1, nowUs);
    sqlite3_bind_int64(update.get(), 2, m_runId);
    if (sqlite3_step(update.get()) != SQLITE_DONE)
        return Fail("cannot stop the run", error);
    m_runId = 0;
    return true;
}

std::int64_t CJournalStore::RecordCount()
{
    if (!m_db)
        return 0;
    CStatement statement(m_db, "SELECT count(*) FROM records");
    if (!statement.Ok() || sqlite3_step(statement.get()) != SQLITE_ROW)
        return 0;
    return sqlite3_column_int64(statement.get(), 0);
}

int CJournalStore::PruneStep(std::int64_t cutoffUs, std::int64_t maxBytes, int maxRows, std::string& error)
{
    if (!m_db)
        return Fail("cannot prune", error) ? 0 : -1;
    // The oldest first, found through the time index: ordered by id, SQLite
    // would scan the whole table in id order to find none expired, a second
    // on a million records at every step.
    CStatement expired(m_db, "DELETE FROM records WHERE id IN (SELECT id FROM records WHERE time_us < ?1 "
                             "ORDER BY time_us LIMIT ?2)");
    if (!expired.Ok())
        return Fail("cannot prune", error) ? 0 : -1;
    sqlite3_bind_int64(expired.get(), 1, cutoffUs);
    sqlite3_bind_int(expired.get(), 2, maxRows);
    if (sqlite3_step(expired.get()) != SQLITE_DONE)
        return Fail("cannot prune", error) ? 0 : -1;
    int deleted = sqlite3_changes(m_db);
    const std::int64_t used = deleted == 0 && maxBytes > 0 ? UsedBytes() : 0;
    if (used > maxBytes)
    {
        // As many of the oldest as the excess holds at the mean record size,
        // not a whole step: from a journal little larger than a small bound a
        // step would take nearly everything.
        const std::int64_t perRecord = std::max<std::int64_t>(used / std::max<std::int64_t>(IdSpan(), 1), 1);
        const std::int64_t wanted =
            std::clamp<std::int64_t>((used - maxBytes + perRecord - 1) / perRecord, 1, std::max(maxRows, 1));
        CStatement oldest(m_db, "DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY id LIMIT ?1)");
        if (!oldest.Ok())
            return Fail("cannot prune", error) ? 0 : -1;
        sqlite3_bind_int64(oldest.get(), 1, wanted);
        if (sqlite3_step(oldest.get()) != SQLITE_DONE)
            return Fail("cannot prune", error) ? 0 : -1;
        deleted = sqlite3_changes(m_db);
    }
    if (FreePages() > 0)
    {
        const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(kVacuumPagesPerStep) + ")";
        if (!Execute(vacuum.c_str(), error))
            return -1;
    }
    m_lastCode = 0;
    return deleted;
}

bool CJournalStore::Query(const Filter& filter, std::vector<JournalRecord>& records, std::string& error)
{
    records.clear();
    if (!m_db)
        return Fail("cannot read", error);
    // Only the clauses asked for, so SQLite can use the matching index.
    std::string sql = std::string("SELECT ") + kColumns + " FROM records WHERE 1";
    if (!filter.correlationId.empty())
        sql += " AND (correlation_id = ?1 OR trace_id IN (SELECT trace_id FROM records WHERE correlation_id = ?1"
               " AND trace_id IS NOT NULL))";
    if (!filter.patientId.empty())
        sql += " AND (patient_id = ?2 OR trace_id IN (SELECT trace_id FROM records WHERE patient_id = ?2"
               " AND trace_id IS NOT NULL))";
    if (!filter.api.empty())
        // The whole name, or its last part after a "/", in any letter case:
        // compared as text, so "%" or "_" in what the operator typed match
        // only themselves.
        sql += " AND (name = ?3 COLLATE NOCASE OR substr(name, -length(?3) - 1) = '/' || ?3 COLLATE NOCASE)";
    if (filter.sinceUs != 0)
        sql += " AND time_us >= ?4";
    if (filter.untilUs != 0)
        sql += " AND time_us <= ?5";
    sql += " ORDER BY time_us DESC, id DESC";
    if (filter.limit > 0)
        sql += " LIMIT ?6";
    CStatement statement(m_db, sql);
    if (!statement.Ok())
        return Fail("cannot read", error);
    if (!filter.correlationId.empty())
        statement.BindText(1, filter.correlationId);
    if (!filter.patientId.empty())
        statement.BindText(2, filter.patientId);
    if (!filter.api.empty())
        statement.BindText(3, filter.api);
    if (filter.sinceUs != 0)
        sqlite3_bind_int64(statement.get(), 4, filter.sinceUs);
    if (filter.untilUs != 0)
        sqlite3_bind_int64(statement.get(), 5, filter.untilUs);
    if (filter.limit > 0)
        sqlite3_bind_int(statement.get(), 6, filter.limit);
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW)
        records.push_back(ReadRecord(statement.get()));
    if (rc != SQLITE_DONE)
        return Fail("cannot read", error);
    std::reverse(records.begin(), records.end());
    return true;
}

bool CJournalStore::Trace(const std::string& id, std::vector<JournalRecord>& records, std::string& error)
{
    records.clear();
    if (!m_db)
        return Fail("cannot read", error);
    std::string traceId;
    {
        CStatement direct(m_db, "SELECT trace_id FROM records WHERE trace_id = ?1 LIMIT 1");
        CStatement byCorrelation(m_db, "SELECT trace_id FROM records WHERE correlation_id = ?1 AND trace_id IS NOT "
                                       "NULL ORDER BY time_us DESC, id DESC LIMIT 1");
        if (!direct.Ok() || !byCorrelation.Ok())
            return Fail("cannot read", error);
        direct.BindText(1, id);
        byCorrelation.BindText(1, id);
        if (sqlite3_step(direct.get()) == SQLITE_ROW)
            traceId = id;
        else if (sqlite3_step(byCorrelation.get()) == SQLITE_ROW)
            traceId = ColumnText(byCorrelation.get(), 0);
    }
    if (traceId.empty())
        return true;
    CStatement statement(m_db,
                         std::string("SELECT ") + kColumns + " FROM records WHERE trace_id = ?1 ORDER BY time_us, id");
    if (!statement.Ok())
        return Fail("cannot read", error);
    statement.BindText(1, traceId);
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW)
        records.push_back(ReadRecord(statement.get()));
    if (rc != SQLITE_DONE)
        return Fail("cannot read", error);
    return true;
}
