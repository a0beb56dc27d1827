#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hwn/http/ServerCertificate.h"

// Request flags a poster honours; the bit values match the WinINet flags of the
// same meaning, which HWN's clients traditionally pass.
inline constexpr std::uint32_t kHttpFlagReload = 0x80000000;               // never answered from a cache
inline constexpr std::uint32_t kHttpFlagNoCacheWrite = 0x04000000;         // the answer is not cached
inline constexpr std::uint32_t kHttpFlagSecure = 0x00800000;               // TLS whatever the URL's scheme
inline constexpr std::uint32_t kHttpFlagKeepConnection = 0x00400000;       // keep-alive
inline constexpr std::uint32_t kHttpFlagIgnoreCertCnInvalid = 0x00001000; // accept a host-name mismatch

// A 2xx status: the only kind whose body a poster hands over as the answer.
inline bool IsSuccessStatus(long status)
{
    return status >= 200 && status <= 299;
}

// A poster: carries out one HTTP POST at a time on the event loop of the
// thread that owns it (the agent's) and reports the outcome there.
//
// The transfer runs on libcurl's multi interface: libcurl says which sockets
// it waits on and for how long, the poster watches them with socket notifiers
// and one timer, and the loop calls back into libcurl when one fires. Nothing
// here waits: name lookups run on libcurl's resolver threads, and connecting,
// the TLS handshake, sending and reading go step by step as the sockets allow.
// Each poster keeps its own transfer handle and connection pool, so the next
// call to the same server reuses the connection and the TLS session.
//
// The poster must be created, used and destroyed on one thread, the one that
// runs the agent's event loop.
class CAsyncHttpPost
{
public:
    CAsyncHttpPost();
    virtual ~CAsyncHttpPost();

    CAsyncHttpPost(const CAsyncHttpPost&) = delete;
    CAsyncHttpPost& operator=(const CAsyncHttpPost&) = delete;

    // Makes the poster ready to transfer, once; a request handed over before
    // is started then.
    void Open();
    // Starts one request. False, and nothing changes, while the poster still
    // carries a request (`busy`), or once it has been closed or could not be
    // opened. Nothing is queued. A request handed over before Open waits for it.
    bool BeginRequest(const std::string& url, const std::vector<std::string>& headerLines, const std::string& body,
                      std::uint32_t flags);
    // Aborts a running transfer and drops its completion; later requests are
    // refused. Returns at once. Safe to call twice, or on a poster never opened.
    void Close();

    // Called on the owner's thread when a transfer has ended: result 0 means
    // the exchange ran to its end (`response` holds a 2xx body, else it is
    // empty), -1 a failed step (`errorText` says which). `busy` is still 1
    // during the call, so a handler that submits again uses another poster.
    virtual void OnComplete(int result);

    // The longest a transfer may run before it counts as failed: longer than
    // any task waits for an answer, so no call is cut that a task still takes.
    static std::chrono::milliseconds TransferTimeLimit();

    int busy = 0;
    std::uint32_t requestFlags = 0;
    std::vector<std::string> headers; // "Name: value" lines, in sending order
    std::string url;
    std::string body;
    std::string response;
    std::string errorText;
    // The HTTP status of the exchange whose completion is being handled (0
    // when no answer arrived) and, for a status other than 2xx, the body the
    // server sent with it (as received; CHwnHttpPost decodes it); OnComplete
    // reads both.
    long statusCode = 0;
    std::string refusedBody;
    // The server's certificate as of the last transfer that made a TLS
    // handshake; `serverCertificateFresh` says whether the transfer whose
    // completion is being handled made it (OnComplete reads both).
    ServerCertificate serverCertificate;
    bool serverCertificateFresh = false;

private:
    // libcurl's handles, the sockets watched for them and the timer.
    struct Transfer;

    void StartTransfer();
    void ReadCompletions();

    std::unique_ptr<Transfer> m_transfer;
    bool m_refusing = false;  // closed, or the handles could not be made
    bool m_delivering = false; // inside OnComplete
};
