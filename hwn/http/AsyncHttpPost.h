#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hwn/http/ServerCertificate.h"

// Forward-declared: this header reaches every file that includes the agent,
// and Qt's headers would bring their keyword macros ("slots", "signals") along.
class QObject;

// Request flags a poster honours; the bit values match the WinINet flags of the
// same meaning, which HWN's clients traditionally pass.
inline constexpr std::uint32_t kHttpFlagReload = 0x80000000;               // never answered from a cache
inline constexpr std::uint32_t kHttpFlagNoCacheWrite = 0x04000000;         // the answer is not cached
inline constexpr std::uint32_t kHttpFlagSecure = 0x00800000;               // TLS whatever the URL's scheme
inline constexpr std::uint32_t kHttpFlagKeepConnection = 0x00400000;       // keep-alive
inline constexpr std::uint32_t kHttpFlagIgnoreCertCnInvalid = 0x00001000; // accept a host-name mismatch

// A poster: one worker thread that carries out one HTTP POST at a time and
// reports the outcome back on the thread that owns the poster (the agent's).
//
// Hand-over: BeginRequest copies the request and wakes the worker; the worker
// transfers on its own copy and queues the outcome (result, body, error text)
// onto a QObject living on the owner's thread, where `response`/`errorText`
// are filled, OnComplete runs, and only then `busy` drops to 0. So the owner's
// fields are never touched by the worker, and completions of one poster
// arrive in the order they were posted.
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

    // Starts the worker, once; a request handed over before is carried out then.
    void StartWorker();
    // Hands one request to the worker. False, and nothing changes, while the
    // poster still carries a request (`busy`), or once its worker has been
    // stopped or could not be started. Nothing is queued.
    bool BeginRequest(const std::string& url, const std::vector<std::string>& headerLines, const std::string& body,
                      std::uint32_t flags);
    // Tells the worker to end, aborting a running transfer, and waits for it
    // at most 10 s; a worker still running then is abandoned (it owns what it
    // uses and never touches this poster again). Completions not yet handled
    // are dropped. Safe to call twice, or without a started worker.
    void StopWorker();

    // Called on the owner's thread when a transfer has ended: result 0 means
    // the exchange ran to its end (`response` holds a 2xx body, else it is
    // empty), -1 a failed step (`errorText` says which). `busy` is still 1
    // during the call, so a handler that submits again uses another poster.
    virtual void OnComplete(int result);

    int busy = 0;
    std::uint32_t requestFlags = 0;
    std::vector<std::string> headers; // "Name: value" lines, in sending order
    std::string url;
    std::string body;
    std::string response;
    std::string errorText;
    // The server's certificate as of the last transfer that made a TLS
    // handshake; `serverCertificateFresh` says whether the transfer whose
    // completion is being handled made it (OnComplete reads both).
    ServerCertificate serverCertificate;
    bool serverCertificateFresh = false;

    // The worker's side: the wake event, `stop`, the request handed over and
    // the way back; co-owned by the worker thread.
    struct Worker;

private:
    void DeliverCompletion(int result, std::string responseBody, std::string error, bool certificateRead,
                           ServerCertificate certificate);

    // Receives the queued completions; lives on the owner's thread, and its
    // destruction discards completions still queued for it.
    std::unique_ptr<QObject> m_completionTarget;
    std::shared_ptr<Worker> m_worker;
    std::thread m_thread;
    bool m_refusing = false; // the worker was stopped or could not start
};
