// The reference for the HWN round trip: the check-patient call the agent makes
// for the robot, posted straight to HWN over one kept-alive HTTPS connection
// (one curl handle reused for every request, so the TCP connection and the TLS
// session carry over). Same URL, header lines and body as the agent sends.
// Prints "RESULT key=value ..." with the round trips' percentiles.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <json/value.h>

#include "bench/Samples.h"
#include "core/JsonText.h"

namespace
{
constexpr int kWarmupRequests = 5;
constexpr long kTransferLimitMs = 5000;
const char* const kPatientId = "11122233";
const char* const kUserAgent = "KemvarAgentApp";

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The check-patient request with the common members at their default settings.
std::string CheckPatientBody()
{
    Json::Value request(Json::objectValue);
    request["_COMP_ID"] = "727";
    request["_COMP_PASS"] = "727";
    request["_YYK_ID"] = "29366121";
    request["_PLATFORM_ID"] = "KEMVAR";
    request["AGT_GB"] = "YYK";
    request["_API_NAME"] = "RBT_CheckPatient";
    request["PAT_ID"] = kPatientId;
    request["PAT_NM"] = "";
    return WriteJson(request);
}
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
    CURL* curl = curl_easy_init();
    const std::string body = CheckPatientBody();
    curl_slist* headers = nullptr;
    for (const char* line :
         {"Accept: application/json", "Accept-Charset: utf-8", "Accept-Language: ko, en-US", "HWN_HWA_HDR_COMP_ID: 727",
          "HWN_HWA_HDR_COMP_PASS: 727", "HWN_HWA_HDR_YYK_ID: 29366121", "Content-Type:", "Expect:"})
        headers = curl_slist_append(headers, line);

    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTransferLimitMs);
    // The agent accepts a certificate whose name does not match, but checks its chain.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());

    std::vector<double> latencies;
    int failures = 0;
    int notOk = 0;
    long connects = 0;
    std::string firstError;
    for (int i = 0; i < kWarmupRequests + count; ++i)
    {
        answer.clear();
        const auto start = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(curl);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status < 200 || status > 299)
        {
            ++failures;
            if (firstError.empty())
                firstError = rc != CURLE_OK ? curl_easy_strerror(rc) : "HTTP status " + std::to_string(status);
            if (failures >= 3 && latencies.empty())
                break; // the server is not there; no point in trying on
            continue;
        }
        if (i < kWarmupRequests)
            continue;
        long newConnections = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections);
        connects += newConnections;
        Json::Value parsed;
        if (!ParseJson(answer, parsed) || JsonMemberText(parsed, "RESULT") != "OK")
            ++notOk;
        latencies.push_back(ms);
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

    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return 0;
}
