#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/JournalRecord.h"

// One record of a batch, its texts pointing into the batch's buffer; valid
// while the batch is neither changed nor destroyed.
struct JournalRecordView
{
    std::int64_t timeUs = 0;
    std::string_view link;
    std::string_view direction;
    std::string_view kind;
    std::string_view name;
    std::string_view correlationId;
    std::string_view traceId;
    std::string_view patientId;
    std::string_view result;
    double durationMs = -1;
    std::string_view peer;
    std::string_view payload;
};

// Records packed one after another into one buffer: what the agent's thread
// hands the journal's writer. Appending copies the record's texts into the
// buffer, which keeps its size when cleared, so a record costs no allocation
// of its own, and the writer frees nothing record by record (freeing memory
// another thread allocated contends with that thread's own allocations for
// the allocator's lock, which made the journal cost the relay itself time).
class CJournalBatch final
{
public:
    void Append(const JournalRecord& record);
    std::size_t Size() const { return m_count; }
    bool Empty() const { return m_count == 0; }
    // Bytes the records take in the buffer.
    std::size_t Bytes() const { return m_buffer.size(); }
    // Forgets the records, keeping the buffer unless a burst made it large.
    void Clear();
    void Swap(CJournalBatch& other) noexcept;

    // Calls `visit(const JournalRecordView&)` for each record, in order.
    template <class Visit>
    void ForEach(Visit&& visit) const
    {
        std::size_t at = 0;
        JournalRecordView view;
        while (at < m_buffer.size())
        {
            at = Read(at, view);
            visit(static_cast<const JournalRecordView&>(view));
        }
    }

private:
    std::size_t Read(std::size_t at, JournalRecordView& view) const;

    std::string m_buffer;
    std::size_t m_count = 0;
};
