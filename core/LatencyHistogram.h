#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace prometheus
{
class Histogram;
struct ClientMetric;
}

// A latency histogram, cheap to update on the agent's thread: the buckets are
// a Prometheus histogram (in seconds, as the exposition wants them); the
// status table's quantiles are estimated within the bucket that holds them.
class CLatencyHistogram
{
public:
    static constexpr std::array<double, 16> kBoundsMs = {0.25, 0.5, 1,    2,    5,    10,    25,    50,
                                                         100,  250, 500,  1000, 2500, 5000, 10000, 60000};

    CLatencyHistogram();
    ~CLatencyHistogram();

    CLatencyHistogram(const CLatencyHistogram&) = delete;
    CLatencyHistogram& operator=(const CLatencyHistogram&) = delete;

    void Add(double ms);

    std::uint64_t Count() const;
    // Observations at or below kBoundsMs[i]; the last entry counts all (+Inf).
    std::uint64_t CumulativeCount(std::size_t bucket) const;
    // The q-quantile (0 < q <= 1), interpolated linearly inside its bucket; 0 when empty.
    double Quantile(double q) const;
    // The buckets, count and sum (seconds) as the exposition writes them.
    prometheus::ClientMetric Snapshot() const;

private:
    std::unique_ptr<prometheus::Histogram> m_histogram;
    double m_maxMs = 0;
};
