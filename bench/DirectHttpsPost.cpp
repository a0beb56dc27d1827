// The reference for the HWN round trip: the check-patient call the agent makes
// for the robot, posted straight to HWN over one kept-alive HTTPS connection
// (one curl handle reused for every request, so the TCP connection and the TLS
// session carry over). Same URL, header lines and body as the agent sends.
// Prints "RESULT key=value ..." with the round trips' percentiles.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <json/value.h>

#include "bench/CheckPatientPost.h"
#include "bench/Samples.h"
#include "core/JsonText.h"

namespace
{
constexpr int kWarmupRequests = 5;
}

int main(int argc, char** argv)
{
    std::string url;
    std::string caFile;
    int count = 200;
    std::string samplesFile; // every timed round trip appended, in ms, one a line
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        if (name == "--url")
            url = argv[i + 1];
        else if (name == "--ca")
            caFile = argv[i + 1];
        else if (name == "--count")
            count = std::atoi(argv[i + 1]);
        else if (name == "--samples")
            samplesFile = argv[i + 1];
    }
    if (url.empty() || count <= 0)
    {
        std::fprintf(stderr, "usage: %s --url URL [--ca FILE] [--count N] [--samples FILE]\n", argv[0]);
        return 2;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> latencies;
    int failures = 0;
    int notOk = 0;
    long connects = 0;
    std::string firstError;
    {
        CCheckPatientPost post(url, caFile);
        for (int i = 0; i < kWarmupRequests + count; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            const std::string error = post.Post();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (!error.empty())
            {
                ++failures;
                if (firstError.empty())
                    firstError = error;
                if (failures >= 3 && latencies.empty())
                    break; // the server is not there; no point in trying on
                continue;
            }
            if (i < kWarmupRequests)
                continue;
            connects += post.NewConnections();
            Json::Value parsed;
            if (!ParseJson(post.Answer(), parsed) || JsonMemberText(parsed, "RESULT") != "OK")
                ++notOk;
            latencies.push_back(ms);
        }
    }

    if (!firstError.empty())
        std::fprintf(stderr, "direct HTTPS: first failure: %s\n", firstError.c_str());
    std::printf("RESULT mode=https status=%s sent=%d answered=%zu ok=%zu lost=%d new_connections=%ld",
                latencies.empty() ? "no-answer" : "ok", count, latencies.size(), latencies.size() - notOk, failures,
                connects);
    if (!latencies.empty())
        std::printf(" p50_ms=%.4f p90_ms=%.4f p99_ms=%.4f max_ms=%.4f", Percentile(latencies, 0.50),
                    Percentile(latencies, 0.90), Percentile(latencies, 0.99), Percentile(latencies, 1.0));
    std::printf("\n");
    AppendSamples(samplesFile, latencies);

    curl_global_cleanup();
    return 0;
}
