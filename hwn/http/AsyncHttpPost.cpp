#include "hwn/http/AsyncHttpPost.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <curl/curl.h>

#include "hwn/http/CurlCertificate.h"

#include <QMetaObject>
#include <QObject>

namespace
{
const char* const kUserAgent = "KemvarAgentApp";
const char* const kTrustStoreVariable = "SSL_CERT_FILE";
const char* const kSecureScheme = "https";

// The longest a task waits for an answer is 60 s; these limits only stop a
// server that never answers from holding a poster for good, and never cut a
// call that a task still waits for.
constexpr std::chrono::milliseconds kConnectTimeout{30000};
constexpr std::chrono::milliseconds kTransferTimeout{65000};
constexpr std::chrono::milliseconds kStopWait{10000};

// HWN's answers are small JSON texts; a body past this size is refused
// rather than held in memory.
constexpr std::size_t kMaxResponseBytes = 32 * 1024 * 1024;

std::once_flag g_curlInitOnce;

struct Request
{
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    std::uint32_t flags = 0;
    std::string trustStore; // PEM file, or empty for the system's store
};

struct Outcome
{
    int result = 0;
    std::string response;
    std::string errorText;
    bool certificateRead = false; // the transfer made a handshake and `certificate` holds its result
    ServerCertificate certificate;
};

std::string LowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string HeaderName(const std::string& line)
{
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    return LowerCase(name);
}

// The scheme is replaced, not checked: with the secure flag the connection is
// TLS whatever the URL says.
std::string WithSecureScheme(const std::string& url)
{
    const auto separator = url.find("://");
    if (separator == std::string::npos)
        return std::string(kSecureScheme) + "://" + url;
    return kSecureScheme + url.substr(separator);
}

// Read on the owner's thread, where tests and the host set the environment.
std::string TrustStore()
{
    const char* path = std::getenv(kTrustStoreVariable);
    return path ? path : "";
}

struct Received
{
    std::string body;
    bool tooLarge = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* userData)
{
    auto* received = static_cast<Received*>(userData);
    const size_t bytes = size * count;
    if (received->body.size() + bytes > kMaxResponseBytes)
    {
        received->tooLarge = true;
        return 0; // libcurl ends the transfer with a write error
    }
    received->body.append(data, bytes);
    return bytes;
}
}

struct CAsyncHttpPost::Worker
{
    static void Run(std::shared_ptr<Worker> self);
    Outcome Transfer(CURL* curl, const Request& request);
    void PostCompletion(const std::shared_ptr<Worker>& self, Outcome outcome);
    static int OnProgress(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::mutex mutex;
    std::condition_variable wake;
    bool wakeSignalled = false; // the auto-reset wake event
    std::atomic<int> stop{0};   // negative: end the worker, abort the transfer
    Request pending;            // handed over with the wake signal
    QObject* completionTarget = nullptr; // null once the poster stops listening
    CAsyncHttpPost* poster = nullptr;    // dereferenced only on the owner's thread
    bool finished = false;
    std::condition_variable finishedSignal;
};

void CAsyncHttpPost::Worker::Run(std::shared_ptr<Worker> self)
{
    // One easy handle for the worker's life: libcurl keeps the connection and
    // the TLS session in it, so the next call to the same server skips the
    // handshake.
    CURL* curl = nullptr;
    for (;;)
    {
        Request request;
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->wake.wait(lock, [&] { return self->wakeSignalled; });
            self->wakeSignalled = false;
            if (self->stop.load() < 0)
                break;
            request = std::move(self->pending);
        }
        if (!curl)
            curl = curl_easy_init();
        Outcome outcome;
        if (curl)
            outcome = self->Transfer(curl, request);
        else
        {
            outcome.result = -1;
            outcome.errorText = "libcurl could not create a transfer handle";
        }
        self->PostCompletion(self, std::move(outcome));
    }
    if (curl)
        curl_easy_cleanup(curl);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->finished = true;
    }
    self->finishedSignal.notify_all();
}

int CAsyncHttpPost::Worker::OnProgress(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // Non-zero aborts the transfer: shutdown must not wait for a slow server.
    return static_cast<Worker*>(userData)->stop.load() < 0 ? 1 : 0;
}

Outcome CAsyncHttpPost::Worker::Transfer(CURL* curl, const Request& request)
{
    // Reset keeps the live connection and the TLS session cache of the handle.
    curl_easy_reset(curl);

    char errorBuffer[CURL_ERROR_SIZE] = {};
    Received received;
    const bool secure = (request.flags & kHttpFlagSecure) != 0;
    const std::string url = secure ? WithSecureScheme(request.url) : request.url;

    // Each header only once (the first line of a name wins), then empty
    // "Content-Type:" and "Expect:" lines, which make libcurl drop the form
    // content type and "Expect: 100-continue" it would add to a POST; an
    // empty "Accept:" keeps its "Accept: */*" off when the caller sent none.
    curl_slist* headerList = nullptr;
    std::set<std::string> names;
    for (const std::string& line : request.headers)
    {
        if (!names.insert(HeaderName(line)).second)
            continue;
        headerList = curl_slist_append(headerList, line.c_str());
    }
    for (const char* removal : {"Content-Type:", "Expect:", "Accept:"})
        if (names.count(HeaderName(removal)) == 0)
            headerList = curl_slist_append(headerList, removal);

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 as HWN's servers speak it, with the header lines in our order.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kTransferTimeout.count()));
    // libcurl keeps no cache, so the reload and no-cache-write flags hold by
    // themselves; without keep-alive the connection is closed after the call.
    if ((request.flags & kHttpFlagKeepConnection) == 0)
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    if (secure)
    {
        // The chain and its dates are always verified; only the name check
        // may be waived, for servers known by an address their certificate
        // does not name.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, (request.flags & kHttpFlagIgnoreCertCnInvalid) ? 0L : 2L);
        if (!request.trustStore.empty())
        {
            curl_easy_setopt(curl, CURLOPT_CAINFO, request.trustStore.c_str());
            curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        RequestServerCertificate(curl);
    }

    Outcome outcome;
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK)
    {
        outcome.result = -1;
        outcome.errorText = curl_easy_strerror(code);
        if (received.tooLarge)
            outcome.errorText += ": answer larger than " + std::to_string(kMaxResponseBytes) + " bytes";
        else if (errorBuffer[0] != '\0')
            outcome.errorText += std::string(": ") + errorBuffer;
    }
    else
    {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Any other status is reported nowhere: the caller sees an empty answer.
        if (status >= 200 && status <= 299)
            outcome.response = std::move(received.body);
        if (secure)
            outcome.certificateRead = ReadServerCertificate(curl, outcome.certificate);
    }
    // The handle must not point at this call's buffers or list once they are gone.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_slist_free_all(headerList);
    return outcome;
}

void CAsyncHttpPost::Worker::PostCompletion(const std::shared_ptr<Worker>& self, Outcome outcome)
{
    // Under the lock: the poster clears completionTarget under the same lock
    // before its QObject can go away, so the target is alive while we post.
    std::lock_guard<std::mutex> lock(mutex);
    if (!completionTarget)
        return;
    // The queued call runs on the owner's thread, in posting order. It holds
    // the worker state, not the poster, and reaches the poster only while the
    // poster has not stopped the worker (StopWorker runs before destruction).
    QMetaObject::invokeMethod(
        completionTarget,
        [self, result = outcome.result, response = std::move(outcome.response),
         errorText = std::move(outcome.errorText), certificateRead = outcome.certificateRead,
         certificate = std::move(outcome.certificate)] {
            if (self->stop.load() < 0)
                return;
            self->poster->DeliverCompletion(result, response, errorText, certificateRead, certificate);
        },
        Qt::QueuedConnection);
}

CAsyncHttpPost::CAsyncHttpPost()
    : m_completionTarget(std::make_unique<QObject>())
{
}

CAsyncHttpPost::~CAsyncHttpPost()
{
    StopWorker();
}

void CAsyncHttpPost::StartWorker()
{
    if (m_worker || m_refusing)
        return;
    // libcurl's global set-up is not thread-safe: done once, before any worker runs.
    std::call_once(g_curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    auto worker = std::make_shared<Worker>();
    worker->poster = this;
    worker->completionTarget = m_completionTarget.get();
    // A request handed over before the worker existed waits for it.
    if (busy != 0)
    {
        worker->pending = Request{url, headers, body, requestFlags, TrustStore()};
        worker->wakeSignalled = true;
    }
    try
    {
        m_thread = std::thread(&Worker::Run, worker);
    }
    catch (const std::system_error&)
    {
        // No worker: refuse requests rather than accept ones nobody carries out.
        m_refusing = true;
        return;
    }
    m_worker = std::move(worker);
}

bool CAsyncHttpPost::BeginRequest(const std::string& url, const std::vector<std::string>& headerLines,
                                  const std::string& body, std::uint32_t flags)
{
    if (busy != 0 || m_refusing)
        return false;
    this->url = url;
    headers = headerLines;
    this->body = body;
    requestFlags = flags;
    response.clear();
    busy = 1;

    if (m_worker)
    {
        {
            std::lock_guard<std::mutex> lock(m_worker->mutex);
            m_worker->pending = Request{url, headerLines, body, flags, TrustStore()};
            m_worker->wakeSignalled = true;
        }
        m_worker->wake.notify_one();
    }
    return true;
}

void CAsyncHttpPost::StopWorker()
{
    m_refusing = true;
    if (!m_worker)
        return;
    {
        std::lock_guard<std::mutex> lock(m_worker->mutex);
        m_worker->completionTarget = nullptr;
        m_worker->stop.store(-1);
        m_worker->wakeSignalled = true;
    }
    m_worker->wake.notify_one();

    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(m_worker->mutex);
        ended = m_worker->finishedSignal.wait_for(lock, kStopWait, [&] { return m_worker->finished; });
    }
    if (ended)
        m_thread.join();
    else
        m_thread.detach(); // it holds its own share of the worker state
    m_worker.reset();
}

void CAsyncHttpPost::OnComplete(int)
{
}

void CAsyncHttpPost::DeliverCompletion(int result, std::string responseBody, std::string error, bool certificateRead,
                                       ServerCertificate certificate)
{
    serverCertificateFresh = certificateRead;
    if (certificateRead)
        serverCertificate = std::move(certificate);
    if (result == 0)
        response = std::move(responseBody);
    else
        errorText = std::move(error);
    OnComplete(result);
    busy = 0;
}
