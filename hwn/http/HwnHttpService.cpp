#include "hwn/http/HwnHttpService.h"

#include <algorithm>
#include <chrono>

#include "core/Clock.h"
#include "core/Journal.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentCallback.h"

namespace
{
std::int64_t SteadyNowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// While HWN's certificate is about to expire, the warning comes back daily.
constexpr std::int64_t kWarningRepeatSeconds = 24 * 3600;

const char* const kLogCategory = "HwnHttp";
const char* const kRequestPrefix = "request";
const char* const kResponsePrefix = "response";
const char* const kResponseFailPrefix = "response fail";

const char* const kSection = "HwnHttpService";
// No hospital's HWN address is known in advance: the default names the site's
// HWN server by a local host name that the hospital's DNS is expected to
// resolve, and every site sets its real URL in the settings.
const char* const kDefaultHost = "https://hwn.hospital.local/api/v1";
const char* const kDefaultCompId = "727";
const char* const kDefaultCompPw = "727";
const char* const kDefaultYykId = "29366121";
const char* const kDefaultPlatformId = "KEMVAR";

const char* const kPasswordMember = "\"_COMP_PASS\"";
const char* const kPasswordMask = "***";

bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "RESULT" of an HWN answer, when the answer is an object and it reads as text.
bool ReadResultText(const Json::Value& answer, std::string& text)
{
    return answer.isObject() && answer.isMember("RESULT") && ReadJsonText(answer["RESULT"], text);
}

const char* AgentKindText(int agentKind)
{
    switch (agentKind)
    {
    case kHwnAgentHwn:
        return "HWN";
    case kHwnAgentRbt:
        return "RBT";
    case kHwnAgentYyk:
        return "YYK";
    default:
        return "";
    }
}

}

bool HwnResult::HasResult(const Json::Value& answer)
{
    std::string resultText;
    return ReadResultText(answer, resultText);
}

bool HwnResult::Parse(const Json::Value& answer)
{
    std::string resultText;
    if (!ReadResultText(answer, resultText))
        return false;
    std::string messageText = message;
    if (answer.isMember("MESSAGE") && !ReadJsonText(answer["MESSAGE"], messageText))
        return false;
    result = std::move(resultText);
    message = std::move(messageText);
    return true;
}

std::string MaskCompanyPassword(std::string text)
{
    const std::string name = kPasswordMember;
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
    {
        std::size_t colon = at + name.size();
        while (colon < text.size() && IsJsonSpace(text[colon]))
            ++colon;
        if (colon >= text.size() || text[colon] != ':')
            continue; // the name as a value, not as a member
        std::size_t begin = colon + 1;
        while (begin < text.size() && IsJsonSpace(text[begin]))
            ++begin;
        std::size_t end = begin;
        if (begin < text.size() && text[begin] == '"')
        {
            // A string: up to the first quote not escaped, or the end of a cut text.
            end = ++begin;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            end = std::min(end, text.size());
        }
        else
        {
            // Anything else (a number, say) up to where the next member or the object begins or ends.
            while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
                   !IsJsonSpace(text[end]))
                ++end;
        }
        if (end > begin)
            text.replace(begin, end - begin, kPasswordMask);
    }
    return text;
}

CHwnHttpService::CHwnHttpService(CKemvarAgent* agent)
    : agent(agent)
    , posters{CHwnHttpPost(this), CHwnHttpPost(this), CHwnHttpPost(this)}
{
}

CHwnHttpService::~CHwnHttpService()
{
    Shutdown();
}

void CHwnHttpService::Initialize()
{
    CKemvarAgentCallback* settings = agent->callback;
    host = settings->ReadProfileString(kSection, "host", kDefaultHost);
    compId = settings->ReadProfileString(kSection, "compId", kDefaultCompId);
    compPw = settings->ReadProfileString(kSection, "compPw", kDefaultCompPw);
    agent->SetCompanyPassword(compPw);
    yykId = settings->ReadProfileString(kSection, "yykId", kDefaultYykId);
    platformId = settings->ReadProfileString(kSection, "platformId", kDefaultPlatformId);
    for (CHwnHttpPost& poster : posters)
        poster.Start(host, compId, compPw, yykId);
}

void CHwnHttpService::Shutdown()
{
    for (CHwnHttpPost& poster : posters)
        poster.Close();
}

bool CHwnHttpService::Submit(const Json::Value& request)
{
    for (CHwnHttpPost& poster : posters)
    {
        if (poster.busy != 0)
            continue;
        const std::string text = WriteJson(request);
        const std::size_t slot = static_cast<std::size_t>(&poster - posters);
        // A call started by the agent itself (a menu command) begins its own chain.
        m_callTrace[slot] =
            agent->journal.CurrentTrace().empty() ? agent->journal.NewTraceId() : agent->journal.CurrentTrace();
        m_callApi[slot] = JsonMemberText(request, "_API_NAME");
        const bool accepted = poster.Post(text);
        if (accepted)
        {
            ++agent->stats.http.inFlight;
            m_callStartedUs[slot] = SteadyNowUs();
            RecordCall(slot, kJournalOut, "request", JsonMemberText(request, "PAT_ID"), {}, -1,
                       MaskCompanyPassword(text));
        }
        else
            agent->journal.RecordEvent(kJournalLinkHttp, "refused", m_callApi[slot],
                                       "not sent: the call could not be started", m_callTrace[slot]);
        if (accepted && m_requestObserver)
            m_requestObserver(text);
        return accepted;
    }
    ++agent->stats.http.refusedAllBusy;
    // The log has no line for it; the journal says why the request's chain ends here.
    agent->journal.RecordEvent(kJournalLinkHttp, "refused", JsonMemberText(request, "_API_NAME"),
                               "not sent: all " + std::to_string(kPosterCount) + " calls to HWN are busy",
                               agent->journal.CurrentTrace());
    return false;
}

double CHwnHttpService::CountCallEnd(const CHwnHttpPost* post)
{
    CAgentStats::Http& http = agent->stats.http;
    http.inFlight = std::max(http.inFlight - 1, 0);
    std::int64_t& started = m_callStartedUs[post - posters];
    double durationMs = -1;
    if (started != 0)
    {
        durationMs = static_cast<double>(SteadyNowUs() - started) / 1000.0;
        http.latency.Add(durationMs);
    }
    started = 0;
    return durationMs;
}

void CHwnHttpService::RecordCall(std::size_t slot, const char* direction, const char* kind, std::string patientId,
                                 std::string result, double durationMs, std::string payload)
{
    JournalRecord record =
        CallRecord(slot, direction, kind, std::move(patientId), std::move(result), durationMs, std::move(payload));
    if (record.timeUs != 0)
        agent->journal.Record(std::move(record));
}

JournalRecord CHwnHttpService::CallRecord(std::size_t slot, const char* direction, const char* kind,
                                          std::string patientId, std::string result, double durationMs,
                                          std::string payload)
{
    JournalRecord record;
    if (!agent->journal.IsOpen())
        return record; // no time: nothing to record
    record.timeUs = JournalNowUs();
    record.link = kJournalLinkHttp;
    record.direction = direction;
    record.kind = kind;
    record.name = m_callApi[slot];
    record.traceId = m_callTrace[slot];
    record.patientId = std::move(patientId);
    record.result = std::move(result);
    record.durationMs = durationMs;
    record.payload = std::move(payload);
    return record;
}

JournalRecord CHwnHttpService::AnswerRecord(const CHwnHttpPost& post, const Json::Value* answer,
                                            const std::string& shown, double durationMs)
{
    const std::size_t slot = static_cast<std::size_t>(&post - posters);
    if (!IsSuccessStatus(post.statusCode))
    {
        // The tasks see an empty answer; the journal keeps the status and
        // what HWN said with it.
        return CallRecord(slot, kJournalIn, "answer", {}, "HTTP " + std::to_string(post.statusCode), durationMs,
                          MaskCompanyPassword(post.refusedBody));
    }
    // An answer that is not JSON reaches no task: the journal says so.
    const std::string result = shown.empty() ? "empty" : answer ? JsonMemberText(*answer, "RESULT") : "not JSON";
    return CallRecord(slot, kJournalIn, "answer", {}, result, durationMs, shown);
}

void CHwnHttpService::NoteServerCertificate(const CHwnHttpPost* post)
{
    if (!post->serverCertificateFresh || post->serverCertificate == agent->stats.http.certificate)
        return;
    agent->stats.http.certificate = post->serverCertificate;
    const ServerCertificate& certificate = post->serverCertificate;
    agent->Log(kLogCategory, "certificate",
               "subject \"" + certificate.subject + "\", issuer \"" + certificate.issuer + "\", expires " +
                   CertificateTimeText(certificate.notAfterUnix));
    CheckCertificateExpiry(UnixNowSeconds());
}

void CHwnHttpService::CheckCertificateExpiry(std::int64_t nowUnix)
{
    const ServerCertificate& certificate = agent->stats.http.certificate;
    if (!certificate.Known() || certificate.notAfterUnix - nowUnix > std::int64_t(kCertificateWarningDays) * 86400)
        return;
    if (certificate == m_warnedCertificate && nowUnix - m_lastWarningUnix < kWarningRepeatSeconds)
        return;
    const std::string warning = CertificateExpiryWarning(certificate, nowUnix);
    if (warning.empty())
        return;
    m_warnedCertificate = certificate;
    m_lastWarningUnix = nowUnix;
    agent->Log(kLogCategory, "warning", warning);
    agent->Log("", "warning", warning);
    agent->callback->OnNotice("HWN certificate", warning);
}

void CHwnHttpService::OnAnswerDropped(CHwnHttpPost* post)
{
    const double durationMs = CountCallEnd(post);
    NoteServerCertificate(post);
    ++agent->stats.http.droppedBeginMarker;
    RecordCall(static_cast<std::size_t>(post - posters), kJournalIn, "dropped", {}, {}, durationMs,
               "an answer that opens with HWN's begin marker");
}

bool CHwnHttpService::AddCommonFields(int agentKind, Json::Value& request)
{
    request["_COMP_ID"] = compId;
    request["_COMP_PASS"] = compPw;
    request["_YYK_ID"] = yykId;
    request["_PLATFORM_ID"] = platformId;
    request["AGT_GB"] = AgentKindText(agentKind);
    return true;
}

void CHwnHttpService::OnRequest(CHwnHttpPost*, const std::string& text)
{
    agent->Log(kLogCategory, kRequestPrefix, MaskCompanyPassword(text));
}

void CHwnHttpService::OnResponse(CHwnHttpPost* post, int result, const std::string& text)
{
    const double durationMs = CountCallEnd(post);
    NoteServerCertificate(post);
    const std::size_t slot = static_cast<std::size_t>(post - posters);
    // What the tasks do with the answer (the robot's answer above all) belongs to the call's chain.
    CJournal::CTraceScope trace(agent->journal, m_callTrace[slot]);
    CAgentStats::Http& http = agent->stats.http;
    if (result != 0)
    {
        ++http.callsFailed;
        http.lastError = text;
        http.lastErrorUnixMs = CAgentStats::NowUnixMs();
    }
    else if (text.empty())
    {
        // A non-2xx status arrives as an empty answer.
        ++http.callsEmptyAnswer;
        http.lastError = IsSuccessStatus(post->statusCode)
                             ? "HWN answered with an empty body"
                             : "HWN answered with HTTP status " + std::to_string(post->statusCode);
        http.lastErrorUnixMs = CAgentStats::NowUnixMs();
    }
    else
    {
        ++http.callsOk;
        http.lastOkUnixMs = CAgentStats::NowUnixMs();
    }
    if (result != 0)
    {
        RecordCall(slot, kJournalIn, "failure", {}, "failed", durationMs, text);
        agent->Log(kLogCategory, kResponseFailPrefix, text);
        agent->ResetAllTasks();
        return;
    }
    // The robot's answer leaves before the log lines of this answer are written.
    CHeldLogs held(*agent);
    // HWN has no reason to send the password back, but if it does, it is not logged either.
    const std::string shown = MaskCompanyPassword(text);
    agent->Log(kLogCategory, kResponsePrefix, shown);
    Json::Value answer;
    const bool parsed = ParseJson(text, answer);
    JournalRecord record = AnswerRecord(*post, parsed ? &answer : nullptr, shown, durationMs);
    if (parsed)
        agent->BroadcastHttpResponse(answer);
    // Handed to the journal once the robot's answer has left.
    if (record.timeUs != 0)
        agent->journal.Record(std::move(record));
}
