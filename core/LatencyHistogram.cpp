#include "core/LatencyHistogram.h"

#include <algorithm>

void CLatencyHistogram::Add(double ms)
{
    ms = std::max(ms, 0.0);
    const auto bound = std::lower_bound(kBoundsMs.begin(), kBoundsMs.end(), ms);
    ++m_buckets[static_cast<std::size_t>(bound - kBoundsMs.begin())];
    ++m_count;
    m_sumMs += ms;
    m_maxMs = std::max(m_maxMs, ms);
}

std::uint64_t CLatencyHistogram::CumulativeCount(std::size_t bucket) const
{
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bucket && i < m_buckets.size(); ++i)
        total += m_buckets[i];
    return total;
}

double CLatencyHistogram::Quantile(double q) const
{
    if (m_count == 0)
        return 0;
    const double rank = q * static_cast<double>(m_count);
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < m_buckets.size(); ++i)
    {
        if (m_buckets[i] == 0 || static_cast<double>(below + m_buckets[i]) < rank)
        {
            below += m_buckets[i];
            continue;
        }
        const double lower = i == 0 ? 0 : kBoundsMs[i - 1];
        const double upper = i < kBoundsMs.size() ? std::min(kBoundsMs[i], m_maxMs) : m_maxMs;
        const double fraction = (rank - static_cast<double>(below)) / static_cast<double>(m_buckets[i]);
        return lower + (std::max(upper, lower) - lower) * fraction;
    }
    return m_maxMs;
}
