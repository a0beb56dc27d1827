#pragma once

#include <array>
#include <cstdint>

// A fixed-bucket latency histogram in milliseconds, cheap to update on the
// agent's thread; quantiles are estimated within the bucket that holds them.
class CLatencyHistogram
{
public:
    static constexpr std::array<double, 16> kBoundsMs = {0.25, 0.5, 1,    2,    5,    10,    25,    50,
                                                         100,  250, 500,  1000, 2500, 5000, 10000, 60000};

    void Add(double ms);

    std::uint64_t Count() const { return m_count; }
    double SumMs() const { return m_sumMs; }
    // Observations at or below kBoundsMs[i]; the last entry counts all (+Inf).
    std::uint64_t CumulativeCount(std::size_t bucket) const;
    // The q-quantile (0 < q <= 1), interpolated linearly inside its bucket; 0 when empty.
    double Quantile(double q) const;

private:
    std::array<std::uint64_t, kBoundsMs.size() + 1> m_buckets{};
    std::uint64_t m_count = 0;
    double m_sumMs = 0;
    double m_maxMs = 0;
};
