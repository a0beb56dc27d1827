// Plays the robot for the bench. It publishes requests on "server/<api>" and
// times each answer on "client/<api>" by its correlation id, whoever answers
// (the agent or the reference responder). Nagle's algorithm is off and the
// library runs its own blocking loop thread, so the client adds as little as
// it can and the same for every responder.
//
// Modes:
//   probe  one request every 200 ms until one is answered (is anybody there?)
//   dense  the next request as soon as the previous answer has arrived
//   paced  a random pause of 0 to --max-pause-ms before each request, the way
//          a robot asks now and then; the pauses come from a fixed seed (or
//          --seed N) so every responder sees the same sequence
//   burst  every request at once, then count the answers and their rate
// The outcome is one line on standard output: "RESULT key=value ...".
// --samples FILE appends every timed round trip to FILE (milliseconds, one a
// line), so that turns of one series can be pooled.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <mosquitto.h>

#include "bench/Samples.h"

namespace
{
constexpr int kKeepaliveSec = 60;
constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::milliseconds kProbeInterval{200};
constexpr int kConsecutiveTimeoutsToGiveUp = 3;
// A burst is over when every answer is in, or when none has come for this long.
constexpr std::chrono::seconds kBurstQuietLimit{3};
constexpr std::uint32_t kPauseSeed = 20240607;
const char* const kAnswerOk = "0";

using Clock = std::chrono::steady_clock;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Options
{
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string mode = "dense";
    std::string api = "echoMessage";
    std::string topicPrefix; // put before "server/" and "client/": the least relay's topics
    std::string request = R"({"message":"x"})";
    int count = 1000;
    int warmup = 20;
    int qos = 1;
    int maxPauseMs = 300;
    int timeoutMs = 1000;
    int readySec = 10;
    int limitSec = 90;
    std::uint32_t seed = kPauseSeed;
    std::string samplesFile;
};

// The text of a JSON string member found by name in `text`, "" when absent.
// Enough for our own requests echoed back and for the agent's answers, whose
// members are written as "name" : "value".
std::string StringMember(const char* text, std::size_t length, const char* name)
{
    const std::string needle = std::string("\"") + name + "\"";
    const char* end = text + length;
    const char* at = std::search(text, end, needle.begin(), needle.end());
    if (at == end)
        return {};
    at += needle.size();
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n' || *at == ':'))
        ++at;
    if (at == end || *at != '"')
        return {};
    const char* first = ++at;
    while (at < end && *at != '"')
        ++at;
    return std::string(first, at);
}

class CLatencyClient final
{
public:
    explicit CLatencyClient(const Options& options)
        : m_options(options)
        , m_requestTopic(options.topicPrefix + "server/" + options.api)
        , m_answerTopic(options.topicPrefix + "client/" + options.api)
    {
    }

    ~CLatencyClient()
    {
        if (m_mosq)
        {
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
            mosquitto_destroy(m_mosq);
        }
    }

    CLatencyClient(const CLatencyClient&) = delete;
    CLatencyClient& operator=(const CLatencyClient&) = delete;

    // Reserves room for `capacity` correlation ids starting at `base`.
    void Reserve(long base, int capacity)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_base = base;
        m_arrivalNs.assign(capacity, 0);
        m_okAnswer.assign(capacity, false);
        m_sentNs.assign(capacity, 0);
        m_answers = 0;
        m_okAnswers = 0;
        m_lastArrivalNs = 0;
    }

    bool Connect()
    {
        const std::string clientId = "kemvar-bench-robot-" + std::to_string(getpid());
        m_mosq = mosquitto_new(clientId.c_str(), true, this);
        if (!m_mosq)
        {
            std::fprintf(stderr, "latency client: cannot create the MQTT client\n");
            return false;
        }
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(m_mosq, &CLatencyClient::OnConnectTrampoline);
        mosquitto_subscribe_callback_set(m_mosq, &CLatencyClient::OnSubscribeTrampoline);
        mosquitto_message_callback_set(m_mosq, &CLatencyClient::OnMessageTrampoline);
        int rc = mosquitto_connect(m_mosq, m_options.host.c_str(), m_options.port, kKeepaliveSec);
        if (rc != MOSQ_ERR_SUCCESS)
        {
            std::fprintf(stderr, "latency client: connect failed: %s\n", mosquitto_strerror(rc));
            return false;
        }
        rc = mosquitto_loop_start(m_mosq);
        if (rc != MOSQ_ERR_SUCCESS)
        {
            std::fprintf(stderr, "latency client: loop thread failed: %s\n", mosquitto_strerror(rc));
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, kConnectLimit, [this] { return m_subscribed; }))
        {
            std::fprintf(stderr, "latency client: no subscription acknowledgement from the broker\n");
            return false;
        }
        return true;
    }

    // Publishes the request with correlation id base + index and notes when.
    void Send(int index)
    {
        char payload[512];
        const int length = std::snprintf(payload, sizeof payload,
                                         R"({"id":"request/%s","timestamp":"t","correlationId":"%ld","request":%s})",
                                         m_options.api.c_str(), m_base + index, m_options.request.c_str());
        m_sentNs[index] = NowNs();
        mosquitto_publish(m_mosq, nullptr, m_requestTopic.c_str(), length, payload, m_options.qos, false);
    }

    // Waits for the answer to `index`; its round trip in milliseconds, or a negative value on timeout.
    double WaitFor(int index, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return m_arrivalNs[index] != 0; }))
            return -1.0;
        return (m_arrivalNs[index] - m_sentNs[index]) / 1e6;
    }

    // Waits until `expected` answers are in or none has come for `quiet`.
    void WaitForAll(int expected, std::chrono::milliseconds quiet, Clock::time_point hardLimit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        int seen = -1;
        while (m_answers < expected && Clock::now() < hardLimit)
        {
            if (m_answers == seen)
                break; // a whole quiet spell without a new answer
            seen = m_answers;
            m_changed.wait_for(lock, quiet, [&] { return m_answers >= expected || m_answers != seen; });
        }
    }

    int Answers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }

    int OkAnswers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_okAnswers;
    }

    std::int64_t LastArrivalNs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastArrivalNs;
    }

    bool IsOk(int index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_okAnswer[index];
    }

    std::int64_t SentNs(int index) const { return m_sentNs[index]; }

private:
    static void OnConnectTrampoline(mosquitto*, void* self, int rc)
    {
        static_cast<CLatencyClient*>(self)->OnConnect(rc);
    }
    static void OnSubscribeTrampoline(mosquitto*, void* self, int, int, const int*)
    {
        static_cast<CLatencyClient*>(self)->OnSubscribe();
    }
    static void OnMessageTrampoline(mosquitto*, void* self, const mosquitto_message* message)
    {
        static_cast<CLatencyClient*>(self)->OnMessage(message);
    }

    void OnConnect(int rc)
    {
        if (rc != 0)
        {
            std::fprintf(stderr, "latency client: broker refused: %s\n", mosquitto_connack_string(rc));
            return;
        }
        mosquitto_subscribe(m_mosq, nullptr, m_answerTopic.c_str(), 1);
    }

    void OnSubscribe()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscribed = true;
        m_changed.notify_all();
    }

    void OnMessage(const mosquitto_message* message)
    {
        const std::int64_t now = NowNs();
        if (std::strcmp(message->topic, m_answerTopic.c_str()) != 0 || message->payloadlen <= 0)
            return;
        const char* text = static_cast<const char*>(message->payload);
        const std::string id = StringMember(text, message->payloadlen, "correlationId");
        if (id.empty())
            return;
        char* end = nullptr;
        const long value = std::strtol(id.c_str(), &end, 10);
        if (*end != '\0')
            return;
        // The reference echoes the request itself, which has no result code.
        const std::string resultCode = StringMember(text, message->payloadlen, "resultCode");
        std::lock_guard<std::mutex> lock(m_mutex);
        const long index = value - m_base;
        if (index < 0 || index >= static_cast<long>(m_arrivalNs.size()) || m_arrivalNs[index] != 0)
            return;
        m_arrivalNs[index] = now;
        m_lastArrivalNs = now;
        ++m_answers;
        if (resultCode.empty() || resultCode == kAnswerOk)
        {
            m_okAnswer[index] = true;
            ++m_okAnswers;
        }
        m_changed.notify_all();
    }

    const Options m_options;
    const std::string m_requestTopic;
    const std::string m_answerTopic;
    mosquitto* m_mosq = nullptr;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_subscribed = false;
    long m_base = 0;
    std::vector<std::int64_t> m_arrivalNs;
    std::vector<bool> m_okAnswer;
    std::vector<std::int64_t> m_sentNs; // written and read by the main thread only
    int m_answers = 0;
    int m_okAnswers = 0;
    std::int64_t m_lastArrivalNs = 0;
};

void PrintResult(const Options& options, const char* status, int sent, int answered, int ok,
                 const std::vector<double>& latencies, double seconds, double rate)
{
    std::printf("RESULT mode=%s api=%s status=%s sent=%d answered=%d ok=%d lost=%d", options.mode.c_str(),
                options.api.c_str(), status, sent, answered, ok, sent - answered);
    if (!latencies.empty())
    {
        std::printf(" p50_ms=%.4f p90_ms=%.4f p99_ms=%.4f max_ms=%.4f", Percentile(latencies, 0.50),
                    Percentile(latencies, 0.90), Percentile(latencies, 0.99), Percentile(latencies, 1.0));
        AppendSamples(options.samplesFile, latencies);
    }
    if (rate > 0)
        std::printf(" rate=%.1f", rate);
    std::printf(" seconds=%.2f\n", seconds);
    std::fflush(stdout);
}

// One request every 200 ms until one is answered; false when nobody answers.
bool Probe(CLatencyClient& client, const Options& options, long base)
{
    const int attempts = std::max(1, static_cast<int>(options.readySec * 1000 / kProbeInterval.count()));
    client.Reserve(base, attempts);
    for (int i = 0; i < attempts; ++i)
    {
        client.Send(i);
        if (client.WaitFor(i, kProbeInterval) >= 0)
            return true;
        if (client.Answers() > 0)
            return true; // an earlier probe's answer came late
    }
    return false;
}

// Requests one after another; `paced` adds the robot's random pauses.
int RunSeries(CLatencyClient& client, const Options& options, bool paced)
{
    const Clock::time_point start = Clock::now();
    const Clock::time_point limit = start + std::chrono::seconds(options.limitSec);
    std::mt19937 random(options.seed);
    std::uniform_int_distribution<int> pause(0, std::max(0, options.maxPauseMs));

    client.Reserve(1000000, options.warmup + options.count);
    for (int i = 0; i < options.warmup; ++i)
    {
        client.Send(i);
        client.WaitFor(i, std::chrono::milliseconds(options.timeoutMs));
    }

    std::vector<double> latencies;
    latencies.reserve(options.count);
    int sent = 0;
    int ok = 0;
    int consecutiveTimeouts = 0;
    const char* status = "ok";
    for (int n = 0; n < options.count; ++n)
    {
        if (Clock::now() >= limit)
        {
            status = "time-limit";
            break;
        }
        if (paced)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const int index = options.warmup + n;
        client.Send(index);
        ++sent;
        const double ms = client.WaitFor(index, std::chrono::milliseconds(options.timeoutMs));
        if (ms < 0)
        {
            if (++consecutiveTimeouts >= kConsecutiveTimeoutsToGiveUp)
            {
                status = "no-answer";
                break;
            }
            continue;
        }
        consecutiveTimeouts = 0;
        latencies.push_back(ms);
        if (client.IsOk(index))
            ++ok;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int answered = static_cast<int>(latencies.size());
    PrintResult(options, status, sent, answered, ok, latencies, seconds, 0.0);
    return 0;
}

// Every request at once; the rate counts from the first request to the last answer.
int RunBurst(CLatencyClient& client, const Options& options)
{
    const Clock::time_point start = Clock::now();
    client.Reserve(2000000, options.count);
    for (int i = 0; i < options.count; ++i)
        client.Send(i);
    const double publishSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    client.WaitForAll(options.count, kBurstQuietLimit, start + std::chrono::seconds(options.limitSec));

    const int answered = client.Answers();
    const std::int64_t last = client.LastArrivalNs();
    const double span = answered > 0 ? (last - client.SentNs(0)) / 1e9 : 0.0;
    const double rate = span > 0 ? answered / span : 0.0;
    const char* status = answered == options.count ? "ok" : answered == 0 ? "no-answer" : "partial";
    std::fprintf(stderr, "burst: %d requests published in %.3f s\n", options.count, publishSeconds);
    PrintResult(options, status, options.count, answered, client.OkAnswers(), {}, span, rate);
    return 0;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (i + 1 >= argc)
        {
            std::fprintf(stderr, "latency client: %s needs a value\n", name.c_str());
            return false;
        }
        const char* value = argv[++i];
        if (name == "--host")
            options.host = value;
        else if (name == "--port")
            options.port = std::atoi(value);
        else if (name == "--mode")
            options.mode = value;
        else if (name == "--api")
            options.api = value;
        else if (name == "--topic-prefix")
            options.topicPrefix = value;
        else if (name == "--request")
            options.request = value;
        else if (name == "--count")
            options.count = std::atoi(value);
        else if (name == "--warmup")
            options.warmup = std::atoi(value);
        else if (name == "--qos")
            options.qos = std::atoi(value);
        else if (name == "--max-pause-ms")
            options.maxPauseMs = std::atoi(value);
        else if (name == "--timeout-ms")
            options.timeoutMs = std::atoi(value);
        else if (name == "--ready-sec")
            options.readySec = std::atoi(value);
        else if (name == "--limit-sec")
            options.limitSec = std::atoi(value);
        else if (name == "--seed")
            options.seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else if (name == "--samples")
            options.samplesFile = value;
        else
        {
            std::fprintf(stderr, "latency client: unknown option %s\n", name.c_str());
            return false;
        }
    }
    return options.count > 0;
}
}

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;

    mosquitto_lib_init();
    int status = 0;
    {
        CLatencyClient client(options);
        if (!client.Connect())
        {
            status = 1;
        }
        else if (!Probe(client, options, 1))
        {
            PrintResult(options, "no-answer", 0, 0, 0, {}, options.readySec, 0.0);
        }
        else if (options.mode == "probe")
        {
            PrintResult(options, "ok", 1, 1, 1, {}, 0.0, 0.0);
        }
        else if (options.mode == "dense" || options.mode == "paced")
        {
            status = RunSeries(client, options, options.mode == "paced");
        }
        else if (options.mode == "burst")
        {
            status = RunBurst(client, options);
        }
        else
        {
            std::fprintf(stderr, "latency client: unknown mode %s\n", options.mode.c_str());
            status = 2;
        }
    }
    mosquitto_lib_cleanup();
    return status;
}
