#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

class QProcess;

// The HWN simulator (tools/hwn_simulator.py) as a test fixture: an HTTPS API
// on 127.0.0.1 with a CA and server certificate generated at start, and a
// plain-HTTP control port through which a test sets its behaviour, reads the
// requests it received (header lines in wire order, body byte for byte) and
// makes it push frames to the agent. The destructor stops it.
//
//     CHwnSimulator hwn;
//     ASSERT_TRUE(hwn.Start()) << hwn.Output();
//     setenv("SSL_CERT_FILE", hwn.CaPath().c_str(), 1);
//     host.settings["HwnHttpService/host"] = hwn.ApiUrl();
//
// The control calls spin the Qt event loop while they wait, so an agent in
// the same thread keeps running (a push needs it to answer).
class CHwnSimulator final
{
public:
    struct Request
    {
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers; // in wire order
        std::string body;                                         // the bytes received
        std::string api;                                          // "_API_NAME", or ""
        int clientPort = 0;      // the connection that carried it
        bool tlsResumed = false; // its TLS session was resumed from an earlier connection
    };

    // certMode: "good" (name does not match 127.0.0.1), "expired", "expiring-soon" (in 10 days),
    // "wrong-purpose", "untrusted", "mismatch-ok", "matching".
    // agentAddr: "host:port" of the agent's TCP service, or "" for the
    // address the agent registers with.
    explicit CHwnSimulator(std::string certMode = "good", std::string agentAddr = "");
    ~CHwnSimulator();

    CHwnSimulator(const CHwnSimulator&) = delete;
    CHwnSimulator& operator=(const CHwnSimulator&) = delete;

    // Starts the simulator and waits, up to `limit`, for its READY line.
    // False when it exited or never got ready; Output() then says why.
    bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // SIGTERM, then SIGKILL after a bound.
    void Stop();

    int HttpsPort() const { return m_httpsPort; }
    int ControlPort() const { return m_controlPort; }
    // The PEM of the CA that signed the server certificate.
    const std::string& CaPath() const { return m_caPath; }
    // "https://127.0.0.1:<port>/api/v1"
    std::string ApiUrl() const;

    // POST /behaviour: the next `count` calls (or every call) get this behaviour;
    // keys delay_ms, status, begin_marker, close_mid_answer, no_answer, skip_tcp, count.
    bool SetBehaviour(const Json::Value& behaviour);
    // POST /answer: `api` ("*" for all) answers with this JSON value ...
    bool SetAnswer(const std::string& api, const Json::Value& body);
    // ... or with these raw bytes.
    bool SetRawAnswer(const std::string& api, const std::string& bytes);
    // Removes an answer override.
    bool ClearAnswer(const std::string& api);
    // GET /requests, in the order received; false when the call failed.
    bool Requests(std::vector<Request>& requests);
    // Waits until at least `count` requests were received.
    bool WaitForRequests(std::size_t count, std::vector<Request>& requests,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
    // DELETE /requests.
    bool ClearRequests();
    // POST /push with the given control object; `reply` gets the simulator's answer.
    bool Push(const Json::Value& push, Json::Value& reply);

    // Everything the simulator wrote to its error stream so far (its log).
    std::string Output() const;

private:
    // One control call; the answer body parsed into `reply` when given.
    bool Control(const std::string& method, const std::string& path, const Json::Value* body, Json::Value* reply,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

    const std::string m_certMode;
    const std::string m_agentAddr;
    std::unique_ptr<QProcess> m_process;
    int m_httpsPort = 0;
    int m_controlPort = 0;
    std::string m_caPath;
    mutable std::string m_output;
};
