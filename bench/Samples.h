#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Round trips and gaps as the bench's tools report them.

// Nearest rank: the smallest value with at least `fraction` of all at or
// below it (bench/benchtool.py pools turns with the same rule).
inline double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    std::size_t rank = static_cast<std::size_t>(fraction * values.size() + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

// Appends every value to `path` (milliseconds, one a line), so that turns of
// one series can be pooled; nothing when `path` is empty.
inline void AppendSamples(const std::string& path, const std::vector<double>& values)
{
    if (path.empty())
        return;
    if (std::FILE* file = std::fopen(path.c_str(), "a"))
    {
        for (const double value : values)
            std::fprintf(file, "%.4f\n", value);
        std::fclose(file);
    }
}
