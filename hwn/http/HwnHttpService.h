#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

#include "core/JournalRecord.h"
#include "hwn/http/HwnHttpPost.h"
#include "hwn/http/HwnHttpPostCallback.h"

class CKemvarAgent;

// "AGT_GB" of an HWN request: which kind of agent is calling.
enum HwnAgentKind
{
    kHwnAgentHwn = 0,
    kHwnAgentRbt = 1,
    kHwnAgentYyk = 2,
};

// The JSON text with the value of every "_COMP_PASS" member replaced by
// "***", for the log: the company password stays out of what operators see,
// in requests and in answers alike. Whitespace around the colon may be
// anything JSON allows; a "_COMP_PASS" inside a string value (where its
// quotes are escaped) is left alone. The password's value anywhere else (an
// answer that echoes it in a message) is masked by the agent in every log line
// and journal record (CKemvarAgent::SetCompanyPassword).
std::string MaskCompanyPassword(std::string text);

// The common part of an HWN answer: "RESULT" and "MESSAGE".
struct HwnResult
{
    std::string result;
    std::string message;

    // False, changing nothing, unless `answer` is an object with a "RESULT"
    // that reads as text; "MESSAGE" is taken when present. A "RESULT" or
    // "MESSAGE" that is an array or an object makes the answer unreadable.
    // The value of "RESULT" is not judged.
    bool Parse(const Json::Value& answer);

    // True when `answer` is an object with a "RESULT" that reads as text,
    // whatever "MESSAGE" holds: for a caller that needs the verdict alone.
    static bool HasResult(const Json::Value& answer);
};

// The agent's client of the HWN JSON-over-HTTPS API: three posters tried in
// order, HWN's common request members, the "HwnHttp" log lines, and the
// broadcast of each answer (or the reset of every task when a call failed).
class CHwnHttpService final : public CHwnHttpPostCallback
{
public:
    explicit CHwnHttpService(CKemvarAgent* agent);
    ~CHwnHttpService() override;

    CHwnHttpService(const CHwnHttpService&) = delete;
    CHwnHttpService& operator=(const CHwnHttpService&) = delete;

    // Reads the settings once and opens the three posters.
    void Initialize();
    // Closes the three posters, aborting the calls in flight at once; their
    // completions are dropped and later requests refused. Safe to call twice.
    void Shutdown();

    // Hands the request to the first idle poster. False when all three are
    // busy (nothing is logged then) or the poster refused it.
    bool Submit(const Json::Value& request);
    // Sets "_COMP_ID", "_COMP_PASS", "_YYK_ID", "_PLATFORM_ID" and "AGT_GB";
    // always true.
    bool AddCommonFields(int agentKind, Json::Value& request);

    void OnRequest(CHwnHttpPost* post, const std::string& text) override;
    void OnResponse(CHwnHttpPost* post, int result, const std::string& text) override;
    void OnAnswerDropped(CHwnHttpPost* post) override;

    // Sees the JSON text of every request a poster accepted, as it goes on
    // the wire (tests read it without a server).
    using RequestObserver = std::function<void(const std::string& text)>;
    void SetRequestObserver(RequestObserver observer) { m_requestObserver = std::move(observer); }

    static constexpr int kPosterCount = 3;

    CKemvarAgent* const agent;
    CHwnHttpPost posters[kPosterCount];
    std::string host;
    std::string compId;
    std::string compPw;
    std::string yykId;
    std::string platformId;

    // Warns, in the HwnHttp and general lists and through the host's notice,
    // when HWN's certificate expires within kCertificateWarningDays of
    // `nowUnix` or has expired: at once for a certificate not warned about
    // yet, then once a day. The agent's tick calls it; cheap when quiet.
    void CheckCertificateExpiry(std::int64_t nowUnix);

private:
    // Ends the bookkeeping of one call: posters in flight and its latency,
    // returned in milliseconds (-1 when unknown).
    double CountCallEnd(const CHwnHttpPost* post);
    // Takes the certificate a completed call read, if it made a handshake.
    void NoteServerCertificate(const CHwnHttpPost* post);
    // The journal record of the call on poster `slot`, stamped now (no time
    // when the journal is closed), and the same handed to the journal at once.
    JournalRecord CallRecord(std::size_t slot, const char* direction, const char* kind, std::string patientId,
                             std::string result, double durationMs, std::string payload);
    void RecordCall(std::size_t slot, const char* direction, const char* kind, std::string patientId,
                    std::string result, double durationMs, std::string payload);
    // The record of an answer that arrived: HWN's RESULT for a 2xx status
    // ("empty", or "not JSON" when `answer` is null because the text did not
    // parse), else "HTTP <status>" with the body HWN sent along.
    JournalRecord AnswerRecord(const CHwnHttpPost& post, const Json::Value* answer, const std::string& shown,
                               double durationMs);

    RequestObserver m_requestObserver;
    std::int64_t m_callStartedUs[kPosterCount] = {};
    ServerCertificate m_warnedCertificate; // the certificate the last warning was about
    std::int64_t m_lastWarningUnix = 0;
    // Per poster: the journal trace and HWN API name of the call it carries.
    std::string m_callTrace[kPosterCount];
    std::string m_callApi[kPosterCount];
};
