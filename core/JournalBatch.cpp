/*
 * Packs journal records one after another into a single byte string and reads them back as views
 * into it. Each record is its time, its duration, then ten texts, each a 32-bit length followed by
 * its bytes; Read must take fields in exactly the order Append puts them.
 */
#include "core/JournalBatch.h"

#include <cstring>
#include <utility>

namespace
{
template <class T>
void PutValue(std::string& buffer, T value)
{
    // Raw bytes in the machine's own order, with no padding between fields.
    buffer.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
T TakeValue(const std::string& buffer, std::size_t& at)
{
    T value;
    // memcpy, not a cast: after texts of any length, a value may start at any byte offset.
    std::memcpy(&value, buffer.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

void PutText(std::string& buffer, const std::string& text)
{
    // For example, "robot" becomes a 4-byte length of 5 and then its five bytes, nine in all.
    PutValue(buffer, static_cast<std::uint32_t>(text.size()));
    buffer.append(text);
}

std::string_view TakeText(const std::string& buffer, std::size_t& at)
{
    const auto length = TakeValue<std::uint32_t>(buffer, at);
    const std::string_view text(buffer.data() + at, length);
    at += length;
    return text;
}
}

void CJournalBatch::Append(const JournalRecord& record)
{
    PutValue(m_buffer, record.timeUs);
    PutValue(m_buffer, record.durationMs);
    // The order of these texts must match Read's list.
    for (const std::string* text : {&record.link, &record.direction, &record.kind, &record.name, &record.correlationId,
                                    &record.traceId, &record.patientId, &record.result, &record.peer, &record.payload})
        PutText(m_buffer, *text);
    ++m_count;
}

std::size_t CJournalBatch::Read(std::size_t at, JournalRecordView& view) const
{
    view.timeUs = TakeValue<std::int64_t>(m_buffer, at);
    view.durationMs = TakeValue<double>(m_buffer, at);
    for (std::string_view* text : {&view.link, &view.direction, &view.kind, &view.name, &view.correlationId,
                                   &view.traceId, &view.patientId, &view.result, &view.peer, &view.payload})
        *text = TakeText(m_buffer, at);
    // The offset of the next record, on which ForEach loops until the buffer's end.
    return at;
}

void CJournalBatch::Clear()
{
    // A buffer grown by a burst is given back; one of ordinary size is kept.
    constexpr std::size_t kKeptCapacity = 1024 * 1024;
    // A buffer grown to 4 MiB is freed by swapping with an empty string; one of 512 KiB keeps its
    // capacity.
    if (m_buffer.capacity() > kKeptCapacity)
        std::string().swap(m_buffer);
    else
        m_buffer.clear();
    m_count = 0;
}

void CJournalBatch::Swap(CJournalBatch& other) noexcept
{
    m_buffer.swap(other.m_buffer);
    std::swap(m_count, other.m_count);
}
