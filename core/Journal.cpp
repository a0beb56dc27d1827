#include "core/Journal.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/JournalStore.h"
#include "core/LocalTime.h"

namespace fs = std::filesystem;

namespace
{
// The writer waits for the relay to go quiet before it writes: while records
// keep coming (a burst of robot requests) it gathers them, and writes once
// none has come for kQuietTime, so it does not compete with the relay for the
// processor in the middle of a burst. A burst that goes on is written all
// the same after kLongestGather, or once kWriteAtBytes are waiting.
constexpr std::chrono::milliseconds kQuietTime{20};
constexpr std::chrono::milliseconds kLongestGather{1000};
constexpr std::size_t kWriteAtBytes = 16 * 1024 * 1024;
// Records waiting beyond either bound are lost rather than let memory grow
// while the disk cannot keep up.
constexpr std::size_t kMaxPendingRecords = 200000;
constexpr std::size_t kMaxPendingBytes = 64 * 1024 * 1024;
// After the file could not be opened, the next try comes this much later.
constexpr std::chrono::seconds kReopenDelay{30};
// Records deleted per pruning step, and the pause between steps while there is more to delete.
constexpr int kPruneRowsPerStep = 2000;
constexpr std::chrono::milliseconds kPruneStepPause{100};
constexpr std::int64_t kMicrosecondsPerDay = 86400LL * 1000 * 1000;
// The writer yields to the relay when both want the processor (a burst on a
// two-core machine): it catches up once the burst is over.
constexpr int kWriterNiceness = 19;
// After this long without records the writer hands SQLite's page cache back
// (up to 2 MiB while writing), so an idle agent does not keep it.
constexpr std::chrono::seconds kQuietBeforeRelease{2};

std::string CompactTimestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}
}

std::int64_t JournalNowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

CJournal::CJournal()
{
    // Unique across runs: the start time and the process id, then a counter.
    // Fixed widths make the ids of one run, and of later runs, sort in the
    // order they were made, so each goes at the end of the trace index
    // instead of somewhere in it: an insert into the middle of a large index
    // rewrites a page of the file for every record.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%09llx%04x-", static_cast<unsigned long long>(std::time(nullptr)),
                  static_cast<unsigned>(::getpid()) & 0xffffu);
    m_tracePrefix = prefix;
}

CJournal::~CJournal()
{
    Close();
}

bool CJournal::Open(const std::string& path, const Settings& settings, std::string& error)
{
    Close();
    const fs::path directory = fs::path(path).parent_path();
    std::error_code code;
    if (!fs::is_directory(directory.empty() ? fs::path(".") : directory, code))
    {
        error = "directory " + directory.string() + " does not exist";
        return false;
    }
    m_path = path;
    m_settings = settings;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
        m_health = Health{};
        m_health.open = true;
        m_notices.clear();
        m_overflowing = false;
    }
    // The run starts now: its first records may be made before the writer,
    // running at a low priority, gets to the file.
    m_openedUs = JournalNowUs();
    m_open = true;
    m_writer = std::thread([this] { WriterMain(); });
    return true;
}

void CJournal::Close()
{
    if (!m_open)
        return;
    HoldRecords(false);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_writer.joinable())
        m_writer.join();
    m_open = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_health.open = false;
}

void CJournal::Record(JournalRecord record)
{
    if (!m_open)
        return;
    if (record.timeUs == 0)
        record.timeUs = JournalNowUs();
    for (std::string* text : {&record.payload, &record.result, &record.correlationId, &record.patientId})
        if (m_secret.In(*text))
            m_secret.Mask(*text);
    if (m_holding)
    {
        m_held.push_back(std::move(record));
        return;
    }
    Queue(&record, 1);
}

void CJournal::HoldRecords(bool hold)
{
    m_holding = hold;
    if (hold || m_held.empty())
        return;
    Queue(m_held.data(), m_held.size());
    m_held.clear();
}

void CJournal::Queue(const JournalRecord* records, std::size_t count)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first records of a batch wake the writer, which then gathers for a while.
        const bool wasEmpty = m_pending.Empty();
        for (std::size_t i = 0; i < count; ++i)
        {
            ++m_queued;
            if (m_pending.Size() >= kMaxPendingRecords || m_pending.Bytes() >= kMaxPendingBytes)
            {
                NoteOverflow(true);
                ++m_health.lost;
                ++m_finished;
                continue;
            }
            if (m_overflowing && m_pending.Size() < kMaxPendingRecords / 2 && m_pending.Bytes() < kMaxPendingBytes / 2)
                NoteOverflow(false);
            m_pending.Append(records[i]);
        }
        wake = (wasEmpty && !m_pending.Empty()) || (m_pending.Bytes() >= kWriteAtBytes && !m_writeAtBytesTold);
        if (m_pending.Bytes() >= kWriteAtBytes)
            m_writeAtBytesTold = true;
    }
    if (wake)
        m_wake.notify_one();
}

void CJournal::RecordEvent(const char* link, const char* kind, std::string name, std::string text, std::string traceId)
{
    if (!m_open)
        return;
    JournalRecord record;
    record.link = link;
    record.direction = kJournalEvent;
    record.kind = kind;
    record.name = std::move(name);
    record.payload = std::move(text);
    record.traceId = std::move(traceId);
    Record(std::move(record));
}

std::string CJournal::NewTraceId()
{
    char counter[24];
    std::snprintf(counter, sizeof counter, "%010llx", static_cast<unsigned long long>(++m_traceCounter));
    return m_tracePrefix + counter;
}

CJournal::Health CJournal::GetHealth() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_health;
}

std::vector<std::string> CJournal::TakeNotices()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> notices;
    notices.swap(m_notices);
    return notices;
}

bool CJournal::WaitUntilWritten(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t target = m_queued;
    m_flushNow = true;
    m_wake.notify_one();
    return m_written.wait_for(lock, limit, [&] { return m_finished >= target || !m_open; });
}

void CJournal::NoteOverflow(bool overflowing)
{
    // Told once when records start to be lost and once when the writer has
    // caught up (half the bounds free again, so that a queue hovering at its
    // bound under a flood is not told batch after batch).
    if (overflowing == m_overflowing)
        return;
    m_overflowing = overflowing;
    if (overflowing)
    {
        m_lostBeforeOverflow = m_health.lost;
        m_notices.push_back("the writer cannot keep up with the messages; records are lost until it catches up (" +
                            m_path + ")");
        return;
    }
    m_notices.push_back("the writer has caught up; " + std::to_string(m_health.lost - m_lostBeforeOverflow) +
                        " records were lost");
}

void CJournal::SetFault(const std::string& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_health.faults;
    m_health.fault = fault;
    // Told when writing stops; the same trouble again, batch after batch, is not news.
    if (m_health.writing)
        m_notices.push_back(fault);
    m_health.writing = false;
}

void CJournal::ClearFault()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_health.writing)
        return;
    m_health.writing = true;
    m_health.fault.clear();
    m_notices.push_back("writing again to " + m_path);
}

bool CJournal::EnsureStore()
{
    if (m_store && m_store->IsOpen())
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextOpenTry)
        return false;
    if (!m_store)
        m_store = std::make_unique<CJournalStore>();
    std::string error;
    if (OpenStoreForWriting(error))
        return true;
    if (CJournalStore::IsCorruption(m_store->LastErrorCode()))
        return RenameAsideAndReopen();
    m_nextOpenTry = now + kReopenDelay;
    SetFault("cannot open " + m_path + ": " + error);
    return false;
}

bool CJournal::RenameAsideAndReopen()
{
    m_store->Close();
    const std::string aside = m_path + ".corrupt-" + CompactTimestamp();
    std::error_code code;
    fs::rename(m_path, aside, code);
    if (code)
    {
        SetFault(m_path + " is damaged and cannot be renamed aside: " + code.message());
        m_nextOpenTry = std::chrono::steady_clock::now() + kReopenDelay;
        return false;
    }
    for (const char* suffix : {"-wal", "-shm"})
        fs::remove(m_path + suffix, code);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_health.renamedAside;
        m_notices.push_back(m_path + " was damaged; renamed to " + aside + " and a new journal started");
    }
    std::string error;
    if (OpenStoreForWriting(error))
        return true;
    m_nextOpenTry = std::chrono::steady_clock::now() + kReopenDelay;
    SetFault("cannot open " + m_path + ": " + error);
    return false;
}

bool CJournal::OpenStoreForWriting(std::string& error)
{
    if (!m_store->OpenForWriting(m_path, error))
        return false;
    if (StartRun(error))
        return true;
    // Damage in the runs table shows here first: the file is set aside like
    // any damaged one (the caller sees the store's error).
    if (CJournalStore::IsCorruption(m_store->LastErrorCode()))
    {
        m_store->Close(); // keeps the error for the caller
        return false;
    }
    // Records can still be written; only a stop without order would go untold.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notices.push_back("cannot keep this run in " + m_path + " (" + error +
                        "): a stop without order would not be told at the next start");
    return true;
}

bool CJournal::StartRun(std::string& error)
{
    CJournalStore::Run previous;
    if (!m_store->StartRun(m_openedUs, previous, error))
        return false;
    if (!previous.found || previous.stopped)
        return true;
    // The run before never reached its stop, so the records it still had
    // queued never reached the file: said once, in the journal and the log.
    using std::chrono::microseconds;
    using std::chrono::system_clock;
    std::string text = "the run started " +
                       LocalTimestampMsText(system_clock::time_point(microseconds(previous.startedUs))) +
                       " ended without a stop (killed, crashed or the power cut): ";
    if (previous.lastRecordUs >= previous.startedUs)
        text += "records after " + LocalTimestampMsText(system_clock::time_point(microseconds(previous.lastRecordUs))) +
                " may be missing";
    else
        text += "none of its records are in the file";
    JournalRecord record;
    record.timeUs = m_openedUs; // first in this run's records, however late the writer got here
    record.link = kJournalLinkAgent;
    record.direction = kJournalEvent;
    record.kind = "unclean-end";
    record.name = "journal";
    record.payload = text;
    std::string insertError;
    const bool written = m_store->Insert(std::vector<JournalRecord>{record}, insertError);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (written)
        ++m_health.written;
    m_notices.push_back(std::move(text));
    return true;
}

void CJournal::WriteBatch(CJournalBatch& batch)
{
    std::string error;
    bool written = false;
    if (EnsureStore())
    {
        written = m_store->Insert(batch, error);
        if (!written && CJournalStore::IsCorruption(m_store->LastErrorCode()) && RenameAsideAndReopen())
            written = m_store->Insert(batch, error);
        if (!written)
        {
            const int code = m_store->LastErrorCode();
            if (CJournalStore::IsDiskFull(code))
                SetFault("the disk is full; records are lost until there is room (" + m_path + ")");
            else
                SetFault("cannot write " + m_path + ": " + error);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        (written ? m_health.written : m_health.lost) += batch.Size();
        m_finished += batch.Size();
    }
    if (written)
        ClearFault();
    batch.Clear();
    m_written.notify_all();
}

void CJournal::PruneIfDue(std::chrono::steady_clock::time_point now)
{
    if (now < m_nextPrune)
        return;
    if (!m_store || !m_store->IsOpen())
    {
        m_nextPrune = now + std::chrono::milliseconds(m_pruneIntervalMs.load());
        return;
    }
    // A retention reaching back past the clock's epoch keeps every record
    // (multiplied out, a large one would overflow into a cutoff in the future).
    const std::int64_t nowUs = JournalNowUs();
    const std::int64_t cutoff = m_settings.retentionDays > 0 && m_settings.retentionDays < nowUs / kMicrosecondsPerDay
                                    ? nowUs - m_settings.retentionDays * kMicrosecondsPerDay
                                    : 0;
    const std::int64_t maxBytes = std::int64_t(m_settings.maxMb) * 1024 * 1024;
    std::string error;
    const int deleted = m_store->PruneStep(cutoff, maxBytes, kPruneRowsPerStep, error);
    if (deleted > 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_health.pruned += static_cast<std::uint64_t>(deleted);
    }
    // More to do: the next small step after a pause, so writes go on between steps.
    const bool more = deleted >= kPruneRowsPerStep || (deleted >= 0 && m_store->FreePages() > 0);
    m_nextPrune = now + (more ? kPruneStepPause : std::chrono::milliseconds(m_pruneIntervalMs.load()));
}

void CJournal::WriterMain()
{
    // Linux takes a thread id for a single thread's priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWriterNiceness);
    CJournalBatch batch;
    m_nextPrune = std::chrono::steady_clock::now();
    EnsureStore();
    std::unique_lock<std::mutex> lock(m_mutex);
    // When the page cache goes back; never while nothing was written since the last time.
    constexpr auto kNever = std::chrono::steady_clock::time_point::max();
    auto releaseAt = kNever;
    for (;;)
    {
        m_wake.wait_until(lock, std::min(releaseAt, m_nextPrune), [&] { return m_stop || !m_pending.Empty(); });
        if (m_pending.Empty() && !m_stop && std::chrono::steady_clock::now() >= releaseAt)
        {
            releaseAt = kNever;
            lock.unlock();
            if (m_store)
                m_store->ReleaseMemory();
            lock.lock();
            continue;
        }
        if (!m_pending.Empty())
        {
            // Gather the rest of a burst before writing.
            const auto gatherEnd = std::chrono::steady_clock::now() + kLongestGather;
            const auto ready = [&] { return m_stop || m_flushNow || m_pending.Bytes() >= kWriteAtBytes; };
            while (!ready() && std::chrono::steady_clock::now() < gatherEnd)
            {
                const std::size_t before = m_pending.Size();
                m_wake.wait_for(lock, kQuietTime, ready);
                if (m_pending.Size() == before)
                    break; // quiet
            }
        }
        m_flushNow = false;
        m_writeAtBytesTold = false;
        batch.Swap(m_pending);
        const bool stop = m_stop;
        lock.unlock();
        if (!batch.Empty())
        {
            WriteBatch(batch);
            releaseAt = std::chrono::steady_clock::now() + kQuietBeforeRelease;
        }
        PruneIfDue(std::chrono::steady_clock::now());
        lock.lock();
        if (stop && m_pending.Empty())
            break;
    }
    lock.unlock();
    if (m_store && m_store->IsOpen())
    {
        std::string error;
        m_store->StopRun(JournalNowUs(), error);
        m_store->Close();
    }
    m_store.reset();
    m_written.notify_all();
}
