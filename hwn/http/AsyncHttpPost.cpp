#include "hwn/http/AsyncHttpPost.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <curl/curl.h>

#include <QSocketNotifier>
#include <QTimer>

#include "core/TaskTimeLimits.h"
#include "hwn/http/CurlCertificate.h"

namespace
{
const char* const kUserAgent = "KemvarAgentApp";
const char* const kTrustStoreVariable = "SSL_CERT_FILE";
const char* const kSecureScheme = "https";
const char* const kSystemCertificateDirectory = "/etc/ssl/certs";

// These limits only stop a server that never answers from holding a poster
// for good. The transfer limit must never cut a call that a task still waits
// for, so it follows the tasks' longest wait with a margin for the answer's
// way back through the event loop.
constexpr std::chrono::milliseconds kConnectTimeout{30000};
constexpr std::chrono::milliseconds kTransferMargin{10000};
constexpr std::chrono::milliseconds kTransferTimeout = kLongestAnswerWait + kTransferMargin;
static_assert(kTransferTimeout > kLongestAnswerWait, "a transfer limit must outlast every task's wait");

// HWN's answers are small JSON texts; a body past this size is refused
// rather than held in memory.
constexpr std::size_t kMaxResponseBytes = 32 * 1024 * 1024;

std::once_flag g_curlInitOnce;

struct Outcome
{
    int result = 0;
    long status = 0; // the HTTP status, 0 when none arrived
    std::string response;
    std::string refusedBody; // the body of an answer with another status than 2xx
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

// A caller's header line as libcurl must be given it: a line with nothing
// after its colon would remove a header instead of sending it empty, which
// libcurl spells "Name;".
std::string CurlHeaderLine(const std::string& line)
{
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.find_first_not_of(" \t", colon + 1) != std::string::npos)
        return line;
    return line.substr(0, colon) + ";";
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

// Read when a transfer starts, so that a test or the host may set it any time before.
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

// One multi handle with one easy handle, kept for the poster's life: the multi
// handle holds the connection between calls, the easy handle the TLS session.
struct CAsyncHttpPost::Transfer
{
    explicit Transfer(CAsyncHttpPost* poster);
    ~Transfer();

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool IsUsable() const { return multi && easy; }
    // Sets the easy handle up for the poster's request and adds it to the
    // multi handle; false when libcurl refused it.
    bool Begin(const std::string& url, const std::vector<std::string>& headerLines, const std::string& body,
               std::uint32_t flags);
    // Reads the outcome of the transfer that ended with `code` and takes the
    // easy handle out of the multi handle again (its connection stays pooled).
    Outcome End(CURLcode code);
    // Lets libcurl act on a ready socket (or on its timer) and hands what
    // ended to the poster. The last thing it does: the poster may close, and
    // so destroy this object, while it handles the completion.
    void Drive(curl_socket_t socket, int events);
    void Watch(std::unique_ptr<QSocketNotifier>& notifier, curl_socket_t socket, QSocketNotifier::Type type,
               bool wanted);

    static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* userData, void* socketData);
    static int OnTimer(CURLM* multi, long timeoutMs, void* userData);

    struct SocketWatch
    {
        std::unique_ptr<QSocketNotifier> read;
        std::unique_ptr<QSocketNotifier> write;
    };

    CAsyncHttpPost* const poster;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool running = false; // the easy handle is in the multi handle
    std::optional<Outcome> failedToStart;
    QTimer timer; // libcurl's single timeout
    std::map<curl_socket_t, SocketWatch> watches;

    // What libcurl reads and writes while the request runs.
    std::string sending;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Received received;
};

CAsyncHttpPost::Transfer::Transfer(CAsyncHttpPost* poster)
    : poster(poster)
    , multi(curl_multi_init())
    , easy(curl_easy_init())
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [this] { Drive(CURL_SOCKET_TIMEOUT, 0); });
    if (!multi)
        return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

CAsyncHttpPost::Transfer::~Transfer()
{
    // Taking a running transfer out aborts it; libcurl may still report
    // sockets it stops using, so the watches outlive these calls.
    if (running)
        curl_multi_remove_handle(multi, easy);
    if (multi)
        curl_multi_cleanup(multi);
    if (easy)
        curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
}

bool CAsyncHttpPost::Transfer::Begin(const std::string& url, const std::vector<std::string>& headerLines,
                                     const std::string& body, std::uint32_t flags)
{
    // Reset keeps the pooled connection and the TLS session cache.
    curl_easy_reset(easy);
    curl_slist_free_all(headerList);
    headerList = nullptr;
    errorBuffer[0] = '\0';
    received = Received();
    sending = body;

    const bool secure = (flags & kHttpFlagSecure) != 0;
    const std::string target = secure ? WithSecureScheme(url) : url;

    // Each header only once (the first line of a name wins), then empty
    // "Content-Type:" and "Expect:" lines, which make libcurl drop the form
    // content type and "Expect: 100-continue" it would add to a POST; an
    // empty "Accept:" keeps its "Accept: */*" off when the caller sent none.
    std::set<std::string> names;
    for (const std::string& line : headerLines)
    {
        if (!names.insert(HeaderName(line)).second)
            continue;
        headerList = curl_slist_append(headerList, CurlHeaderLine(line).c_str());
    }
    for (const char* removal : {"Content-Type:", "Expect:", "Accept:"})
        if (names.count(HeaderName(removal)) == 0)
            headerList = curl_slist_append(headerList, removal);

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Aborting a call whose name lookup still runs must not wait for the
    // resolver thread: that wait would stop the event loop.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 as HWN's servers speak it, with the header lines in our order.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, sending.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sending.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kTransferTimeout.count()));
    // libcurl keeps no cache, so the reload and no-cache-write flags hold by
    // themselves; without keep-alive the connection is closed after the call.
    if ((flags & kHttpFlagKeepConnection) == 0)
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    if (secure)
    {
        // The chain and its dates are always verified; only the name check
        // may be waived, for servers known by an address their certificate
        // does not name.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, (flags & kHttpFlagIgnoreCertCnInvalid) ? 0L : 2L);
        RequestServerCertificate(easy);
        const std::string trustStore = TrustStore();
        if (!trustStore.empty())
        {
            curl_easy_setopt(easy, CURLOPT_CAINFO, trustStore.c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        else
        {
            // The system store as its hashed directory, where OpenSSL reads
            // only the certificates a chain needs. Read whole, the system's
            // bundle costs each poster's first connection tens of
            // milliseconds on the event loop. update-ca-certificates keeps
            // both with the same CAs.
            curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
            curl_easy_setopt(easy, CURLOPT_CAPATH, kSystemCertificateDirectory);
        }
    }

    const CURLMcode added = curl_multi_add_handle(multi, easy);
    if (added != CURLM_OK)
    {
        Outcome failed;
        failed.result = -1;
        failed.errorText = curl_multi_strerror(added);
        failedToStart = std::move(failed);
        return false;
    }
    running = true;
    return true;
}

Outcome CAsyncHttpPost::Transfer::End(CURLcode code)
{
    Outcome outcome;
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
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
        // The caller sees an empty answer for any other status; what the
        // server said with it is kept apart for the record.
        if (IsSuccessStatus(outcome.status))
            outcome.response = std::move(received.body);
        else
            outcome.refusedBody = std::move(received.body);
        outcome.certificateRead = ReadServerCertificate(easy, outcome.certificate);
    }
    curl_multi_remove_handle(multi, easy);
    running = false;
    // The handle must not point at this call's list once it is gone.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(headerList);
    headerList = nullptr;
    received = Received();
    sending.clear();
    return outcome;
}

void CAsyncHttpPost::Transfer::Drive(curl_socket_t socket, int events)
{
    int stillRunning = 0;
    curl_multi_socket_action(multi, socket, events, &stillRunning);
    poster->ReadCompletions();
}

void CAsyncHttpPost::Transfer::Watch(std::unique_ptr<QSocketNotifier>& notifier, curl_socket_t socket,
                                     QSocketNotifier::Type type, bool wanted)
{
    if (!wanted)
    {
        if (notifier)
            notifier->setEnabled(false);
        return;
    }
    if (notifier)
    {
        notifier->setEnabled(true);
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(socket), type);
    const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [this, socket, events] { Drive(socket, events); });
}

int CAsyncHttpPost::Transfer::OnSocket(CURL*, curl_socket_t socket, int what, void* userData, void*)
{
    auto* transfer = static_cast<Transfer*>(userData);
    if (what == CURL_POLL_REMOVE)
    {
        // May delete the notifier whose signal is being handled; Qt allows that.
        transfer->watches.erase(socket);
        return 0;
    }
    SocketWatch& watch = transfer->watches[socket];
    transfer->Watch(watch.read, socket, QSocketNotifier::Read, (what & CURL_POLL_IN) != 0);
    transfer->Watch(watch.write, socket, QSocketNotifier::Write, (what & CURL_POLL_OUT) != 0);
    return 0;
}

int CAsyncHttpPost::Transfer::OnTimer(CURLM*, long timeoutMs, void* userData)
{
    // libcurl must not be called from here: the timer calls it back from the loop.
    auto* transfer = static_cast<Transfer*>(userData);
    if (timeoutMs < 0)
        transfer->timer.stop();
    else
        transfer->timer.start(std::chrono::milliseconds(timeoutMs));
    return 0;
}

CAsyncHttpPost::CAsyncHttpPost() = default;

CAsyncHttpPost::~CAsyncHttpPost()
{
    Close();
}

void CAsyncHttpPost::Open()
{
    if (m_transfer || m_refusing)
        return;
    // libcurl's global set-up is not thread-safe: done once, before the first handle.
    std::call_once(g_curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto transfer = std::make_unique<Transfer>(this);
    if (!transfer->IsUsable())
    {
        // Refuse requests rather than accept ones nobody carries out.
        m_refusing = true;
        return;
    }
    m_transfer = std::move(transfer);
    // A request handed over before waits for this.
    if (busy != 0)
        StartTransfer();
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
    if (m_transfer)
        StartTransfer();
    return true;
}

void CAsyncHttpPost::StartTransfer()
{
    Transfer& transfer = *m_transfer;
    if (transfer.Begin(url, headers, body, requestFlags))
    {
        // Started here rather than on the next pass of the loop, so that a
        // pooled connection carries the request before the caller goes on.
        int stillRunning = 0;
        curl_multi_socket_action(transfer.multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
        if (stillRunning != 0)
            return;
    }
    // Ended already (a refused connection, a bad URL): the completion comes
    // from the loop all the same, after the caller has logged its request.
    transfer.timer.start(0);
}

void CAsyncHttpPost::ReadCompletions()
{
    Transfer& transfer = *m_transfer;
    Outcome outcome;
    if (transfer.failedToStart)
    {
        outcome = std::move(*transfer.failedToStart);
        transfer.failedToStart.reset();
    }
    else
    {
        CURLMsg* message = nullptr;
        int queued = 0;
        while ((message = curl_multi_info_read(transfer.multi, &queued)) != nullptr)
            if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.easy)
                break;
        if (!message)
            return;
        outcome = transfer.End(message->data.result);
    }

    statusCode = outcome.status;
    refusedBody = std::move(outcome.refusedBody);
    if (outcome.result == 0)
        response = std::move(outcome.response);
    else
        errorText = std::move(outcome.errorText);
    serverCertificateFresh = outcome.certificateRead;
    if (outcome.certificateRead)
        serverCertificate = std::move(outcome.certificate);
    // A handler that closes the poster (a shutdown from a nested loop) must
    // not destroy the transfer under this call; Close waits for its return.
    m_delivering = true;
    OnComplete(outcome.result);
    m_delivering = false;
    busy = 0;
    if (m_refusing)
        m_transfer.reset();
}

void CAsyncHttpPost::Close()
{
    m_refusing = true;
    if (!m_delivering)
        m_transfer.reset();
}

void CAsyncHttpPost::OnComplete(int)
{
}

std::chrono::milliseconds CAsyncHttpPost::TransferTimeLimit()
{
    return kTransferTimeout;
}
