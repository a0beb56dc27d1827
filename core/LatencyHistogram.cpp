/*
 * Keeps latency samples in a Prometheus histogram whose boundaries are kBoundsMs converted to
 * seconds, plus the largest sample seen in milliseconds. Every reader takes a fresh snapshot from
 * the library. Quantile walks the cumulative buckets to the one holding the wanted rank and
 * interpolates inside it, using the maximum to close the top bucket.
 */
#include "core/LatencyHistogram.h"

#include <algorithm>

#include <prometheus/client_metric.h>
#include <prometheus/histogram.h>

namespace
{
constexpr double kMsPerSecond = 1000.0;

prometheus::Histogram::BucketBoundaries BoundsInSeconds()
{
    prometheus::Histogram::BucketBoundaries bounds;
    for (const double ms : CLatencyHistogram::kBoundsMs)
        bounds.push_back(ms / kMsPerSecond);
    return bounds;
}
}

CLatencyHistogram::CLatencyHistogram()
    : m_histogram(std::make_unique<prometheus::Histogram>(BoundsInSeconds()))
{
}

CLatencyHistogram::~CLatencyHistogram() = default;

void CLatencyHistogram::Add(double ms)
{
    // Negative durations count as 0 ms, so they fall into the first bucket and never lower the
    // sum.
    ms = std::max(ms, 0.0);
    m_histogram->Observe(ms / kMsPerSecond);
    m_maxMs = std::max(m_maxMs, ms);
}

prometheus::ClientMetric CLatencyHistogram::Snapshot() const
{
    return m_histogram->Collect();
}

std::uint64_t CLatencyHistogram::Count() const
{
    return Snapshot().histogram.sample_count;
}

std::uint64_t CLatencyHistogram::CumulativeCount(std::size_t bucket) const
{
    const auto buckets = Snapshot().histogram.bucket;
    if (buckets.empty())
        return 0;
    // An index past the end is clamped to the last entry, the +Inf bucket.
    return buckets[std::min(bucket, buckets.size() - 1)].cumulative_count;
}

double CLatencyHistogram::Quantile(double q) const
{
    const prometheus::ClientMetric::Histogram snapshot = Snapshot().histogram;
    if (snapshot.sample_count == 0)
        return 0;
    // Example: 10 samples, q 0.5 gives rank 5; with cumulative 3 at the 1 ms bound and 8 at the 2
    // ms bound, the result is 1 + (2 - 1) * (5 - 3) / 5 = 1.4 ms.
    const double rank = q * static_cast<double>(snapshot.sample_count);
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < snapshot.bucket.size(); ++i)
    {
        const std::uint64_t inBucket = snapshot.bucket[i].cumulative_count - below;
        if (inBucket == 0 || static_cast<double>(snapshot.bucket[i].cumulative_count) < rank)
        {
            below = snapshot.bucket[i].cumulative_count;
            continue;
        }
        const double lower = i == 0 ? 0 : kBoundsMs[i - 1];
        // The +Inf bucket has no bound of its own, so the largest sample is its upper end; below
        // that, the maximum also caps the bound.
        const double upper = i < kBoundsMs.size() ? std::min(kBoundsMs[i], m_maxMs) : m_maxMs;
        const double fraction = (rank - static_cast<double>(below)) / static_cast<double>(inBucket);
        return lower + (std::max(upper, lower) - lower) * fraction;
    }
    return m_maxMs;
}
