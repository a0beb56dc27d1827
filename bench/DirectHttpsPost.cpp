// The reference for the HWN round trip: the check-patient call the agent makes
// for the robot, posted straight to HWN over one kept-alive HTTPS connection
// (one curl handle reused for every request, so the TCP connection and the TLS
// session carry over). Same URL, header lines and body as the agent sends.
// Prints "RESULT key=value ..." with the round trips' percentiles.
//
// With --via poster the same requests go through the agent's own HWN poster
// (CHwnHttpPost: libcurl's multi interface driven by a Qt event loop, as in
// the headless agent) instead of a blocking libcurl call, timed from the
// hand-over to the poster until its answer reaches the callback: what the
// poster itself costs, apart from the robot's MQTT legs and the ten tasks.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <curl/curl.h>
#include <json/value.h>

#include "bench/CheckPatientPost.h"
#include "bench/Samples.h"
#include "core/JsonText.h"
#include "hwn/http/HwnHttpPost.h"
#include "hwn/http/HwnHttpPostCallback.h"

namespace
{
constexpr int kWarmupRequests = 5;

// One request at a time through the agent's poster, each on its own turn of
// the event loop; the clock stops when the answer reaches the callback.
class CPosterClient final : public CHwnHttpPostCallback
{
public:
    explicit CPosterClient(const std::string& url)
        : m_post(this)
    {
        m_post.Start(url, kBenchCompId, kBenchCompPw, kBenchYykId);
    }

    // Empty on success (a 2xx answer), else what went wrong; `ms` is the round trip.
    std::string Post(const std::string& body, double& ms)
    {
        m_error = "no answer in 5 s";
        m_answer.clear();
        QEventLoop loop;
        m_loop = &loop;
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        m_start = std::chrono::steady_clock::now();
        m_end = m_start;
        if (!m_post.Post(body))
            return "the poster refused the request";
        loop.exec();
        m_loop = nullptr;
        ms = std::chrono::duration<double, std::milli>(m_end - m_start).count();
        return m_error;
    }

    const std::string& Answer() const { return m_answer; }

    void OnRequest(CHwnHttpPost*, const std::string&) override {}

    void OnResponse(CHwnHttpPost*, int result, const std::string& text) override
    {
        m_end = std::chrono::steady_clock::now();
        if (result != 0)
            m_error = text;
        else if (text.empty())
            m_error = "HTTP status " + std::to_string(m_post.statusCode);
        else
        {
            m_error.clear();
            m_answer = text;
        }
        if (m_loop)
            m_loop->quit();
    }

private:
    CHwnHttpPost m_post;
    QEventLoop* m_loop = nullptr;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_end;
    std::string m_error;
    std::string m_answer;
};
}

int main(int argc, char** argv)
{
    std::string url;
    std::string caFile;
    int count = 200;
    std::string samplesFile; // every timed round trip appended, in ms, one a line
    std::string via = "curl";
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
        else if (name == "--via")
            via = argv[i + 1];
    }
    if (url.empty() || count <= 0 || (via != "curl" && via != "poster"))
    {
        std::fprintf(stderr, "usage: %s --url URL [--ca FILE] [--count N] [--samples FILE] [--via curl|poster]\n",
                     argv[0]);
        return 2;
    }
    // The headless agent's event loop (without GLib's dispatcher); the
    // poster finds the CA in SSL_CERT_FILE, as the agent does.
    qputenv("QT_NO_GLIB", "1");
    if (!caFile.empty())
        qputenv("SSL_CERT_FILE", caFile.c_str());
    QCoreApplication app(argc, argv);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> latencies;
    int failures = 0;
    int notOk = 0;
    long connects = 0;
    std::string firstError;
    // One of the two carries every request.
    std::unique_ptr<CCheckPatientPost> direct;
    std::unique_ptr<CPosterClient> poster;
    if (via == "poster")
        poster = std::make_unique<CPosterClient>(url);
    else
        direct = std::make_unique<CCheckPatientPost>(url, caFile);
    const std::string body = CCheckPatientPost::Body();
    for (int i = 0; i < kWarmupRequests + count; ++i)
    {
        double ms = 0;
        std::string error;
        if (poster)
        {
            error = poster->Post(body, ms);
        }
        else
        {
            const auto start = std::chrono::steady_clock::now();
            error = direct->Post();
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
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
        if (direct)
            connects += direct->NewConnections();
        Json::Value parsed;
        if (!ParseJson(poster ? poster->Answer() : direct->Answer(), parsed) ||
            JsonMemberText(parsed, "RESULT") != "OK")
            ++notOk;
        latencies.push_back(ms);
    }
    // Both are gone before libcurl's global clean-up.
    poster.reset();
    direct.reset();

    if (!firstError.empty())
        std::fprintf(stderr, "HTTPS via %s: first failure: %s\n", via.c_str(), firstError.c_str());
    std::printf("RESULT mode=https via=%s status=%s sent=%d answered=%zu ok=%zu lost=%d", via.c_str(),
                latencies.empty() ? "no-answer" : "ok", count, latencies.size(), latencies.size() - notOk, failures);
    // The poster keeps its connection inside libcurl's multi handle, where it cannot be counted.
    if (via == "curl")
        std::printf(" new_connections=%ld", connects);
    if (!latencies.empty())
        std::printf(" p50_ms=%.4f p90_ms=%.4f p99_ms=%.4f max_ms=%.4f", Percentile(latencies, 0.50),
                    Percentile(latencies, 0.90), Percentile(latencies, 0.99), Percentile(latencies, 1.0));
    std::printf("\n");
    AppendSamples(samplesFile, latencies);

    curl_global_cleanup();
    return 0;
}
