/*
 * Tests the agent's HWN HTTP service end to end against the HWN simulator. Requests built with the
 * service's common fields are submitted, and the test checks several results: the wire body and
 * headers the simulator recorded, the lines the recording host keeps under "HwnHttp", what is
 * broadcast to tasks, the agent's HTTP status times and the journal record. The fixture shares one
 * simulator across the suite. It points the host setting at the simulator and adds two listening
 * tasks before initializing the service, so both tasks receive each broadcast. Standalone tests
 * cover password masking in logged text and reading RESULT and MESSAGE out of an answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "core/JournalStore.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "core/SecretText.h"
#include "hwn/http/HwnHttpService.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

namespace
{
// Inside a JSON value this text is passed on like any other; the simulator's begin_marker answer,
// by contrast, leaves no log line, broadcast or status change.
const char* const kBeginMarker = "<_HWN_DATA_BOF_V00_C00_>";

// Records the HTTP events the service hands to the tasks.
class CListeningTask final : public CKemvarAgentTask
{
public:
    CListeningTask(CKemvarAgent* agent, std::string name)
        : CKemvarAgentTask(agent, std::move(name))
    {
    }

    // Keeps each broadcast answer so tests can count deliveries per task.
    void OnHttpResponse(const Json::Value& response) override { answers.push_back(response); }
    // Counts resets while still running the base Reset; the transfer-failure case expects a
    // "state: 0" line under the task's name afterwards.
    void Reset() override
    {
        ++resets;
        CKemvarAgentTask::Reset();
    }

    std::vector<Json::Value> answers;
    int resets = 0;
};

// Parses text as JSON. Bad input fails the current test, but the value is still returned.
Json::Value Object(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

class HwnHttpServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_hwn = new CHwnSimulator();
        ASSERT_TRUE(s_hwn->Start()) << s_hwn->Output();
    }

    static void TearDownTestSuite()
    {
        delete s_hwn;
        s_hwn = nullptr;
    }

    // The host setting is written before Initialize so the service reads the simulator's URL
    // instead of its default. The tasks are in place before the service starts.
    void SetUp() override
    {
        ASSERT_NE(s_hwn, nullptr);
        setenv("SSL_CERT_FILE", s_hwn->CaPath().c_str(), 1);
        ASSERT_TRUE(s_hwn->ClearRequests()) << s_hwn->Output();
        ASSERT_TRUE(s_hwn->SetBehaviour(Json::Value(Json::objectValue)));
        ASSERT_TRUE(s_hwn->ClearAnswer("*"));
        host.settings["HwnHttpService/host"] = s_hwn->ApiUrl();
        for (const char* name : {"First", "Second"})
        {
            agent.tasks.push_back(std::make_unique<CListeningTask>(&agent, name));
            tasks.push_back(static_cast<CListeningTask*>(agent.tasks.back().get()));
        }
        agent.httpService.Initialize();
    }

    // A request as the tests submit it: common fields for kHwnAgentYyk plus the API name.
    Json::Value Request(const std::string& api)
    {
        Json::Value request(Json::objectValue);
        agent.httpService.AddCommonFields(kHwnAgentYyk, request);
        request["_API_NAME"] = api;
        return request;
    }

    // Waits until the service has written `count` lines to the "HwnHttp" list.
    bool WaitForHttpLines(std::size_t count)
    {
        return WaitUntil([&] { return host.LinesOf("HwnHttp").size() >= count; }, std::chrono::seconds(15));
    }

    static CHwnSimulator* s_hwn;
    CRecordingHost host;
    CKemvarAgent agent{&host};
    std::vector<CListeningTask*> tasks;
};

CHwnSimulator* HwnHttpServiceTest::s_hwn = nullptr;
}

TEST_F(HwnHttpServiceTest, ReadsItsSettingsOnceInOrderWithDefaults)
{
    // A host with no settings shows that the five keys are read once each, in this order. It also
    // shows that the defaults end up in the host's settings.
    CRecordingHost fresh;
    CKemvarAgent other(&fresh);
    other.httpService.Initialize();
    const std::vector<std::string> expected = {"HwnHttpService/host", "HwnHttpService/compId",
                                               "HwnHttpService/compPw", "HwnHttpService/yykId",
                                               "HwnHttpService/platformId"};
    EXPECT_EQ(fresh.settingsRead, expected);
    const std::string host = fresh.settings["HwnHttpService/host"];
    // rfind(..., 0) == 0 is a starts-with test.
    EXPECT_EQ(host.rfind("https://", 0), 0u) << host;
    EXPECT_EQ(host.substr(host.size() - 7), "/api/v1") << host;
    EXPECT_EQ(fresh.settings["HwnHttpService/compId"], "727");
    EXPECT_EQ(fresh.settings["HwnHttpService/compPw"], "727");
    EXPECT_EQ(fresh.settings["HwnHttpService/yykId"], "29366121");
    EXPECT_EQ(fresh.settings["HwnHttpService/platformId"], "KEMVAR");
    other.Shutdown();
}

TEST_F(HwnHttpServiceTest, SendsHwnHeadersAndTheJsonBodyAndMasksThePasswordInTheLog)
{
    // The fixture's agent is shut down, and a separate host is configured with a password that
    // contains a quote, so the masking has to handle an escaped character.
    agent.Shutdown();
    CRecordingHost secretHost;
    secretHost.settings["HwnHttpService/host"] = s_hwn->ApiUrl();
    secretHost.settings["HwnHttpService/compPw"] = "s3cr\"et";
    CKemvarAgent secretAgent(&secretHost);
    secretAgent.httpService.Initialize();

    Json::Value request(Json::objectValue);
    secretAgent.httpService.AddCommonFields(kHwnAgentYyk, request);
    request["_API_NAME"] = "RBT_SendMessage";
    request["TITLE"] = "진료 안내";
    request["CONTENT"] = "\"_COMP_PASS\" : \"not the password\"";
    ASSERT_TRUE(secretAgent.httpService.Submit(request));

    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->WaitForRequests(1, received)) << s_hwn->Output();
    const std::string wireText = WriteJson(request);
    EXPECT_EQ(received[0].body, wireText);
    EXPECT_NE(received[0].body.find("\"TITLE\" : \"진료 안내\""), std::string::npos) << "raw UTF-8, no escapes";
    std::vector<std::pair<std::string, std::string>> hwnHeaders;
    for (const auto& header : received[0].headers)
        if (header.first != "Host" && header.first != "User-Agent" && header.first != "Content-Length")
            hwnHeaders.push_back(header);
    // The service's own headers, in order. The password header carries the value unescaped, while
    // the JSON body carries it escaped.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Accept", "application/json"},
        {"Accept-Charset", "utf-8"},
        {"Accept-Language", "ko, en-US"},
        {"HWN_HWA_HDR_COMP_ID", "727"},
        {"HWN_HWA_HDR_COMP_PASS", "s3cr\"et"},
        {"HWN_HWA_HDR_YYK_ID", "29366121"},
    };
    EXPECT_EQ(hwnHeaders, expected);

    const std::vector<std::string> lines = secretHost.LinesOf("HwnHttp");
    ASSERT_FALSE(lines.empty());
    // The expected log line is the wire text with only the _COMP_PASS value, in its escaped form,
    // replaced by ***. The CONTENT value that merely contains the member name stays as it is.
    std::string masked = wireText;
    const std::string secret = "\"_COMP_PASS\" : \"s3cr\\\"et\"";
    ASSERT_NE(masked.find(secret), std::string::npos);
    masked.replace(masked.find(secret), secret.size(), "\"_COMP_PASS\" : \"***\"");
    EXPECT_EQ(lines[0], "request : " + masked);
    EXPECT_EQ(lines[0].find("s3cr"), std::string::npos);
    secretAgent.Shutdown();
}

// The log masks the password in whatever shape the JSON text has: ours
// (requests) or HWN's (answers, should one ever echo it). A logged HWN text
// goes through both steps: the member's value here, the configured password
// anywhere by the agent (CSecretText).
TEST(MaskCompanyPassword, MasksTheValueOfEveryPasswordMember)
{
    // Each text goes through MaskCompanyPassword first, then through CSecretText masking with the
    // configured password (empty when the case gives none).
    struct Case
    {
        const char* reason;
        std::string text;
        std::string masked;
        std::string password = {}; // as configured
    };
    // Only a real _COMP_PASS member's value is masked: a string, a number, repeated, or cut off at
    // the end. The name inside a string, as a value, or as the start of a longer member name is
    // left alone, and an empty value stays empty. For a configured password, `abcdef\` has the
    // escaped form `abcdef\\`, and that whole form is masked. A short configured password inside
    // PHONE is kept.
    const Case cases[] = {
        {"our writer", "{\n\t\"_COMP_PASS\" : \"727\"\n}", "{\n\t\"_COMP_PASS\" : \"***\"\n}"},
        {"compact", R"({"_COMP_PASS":"s3cr\"et","X":1})", R"({"_COMP_PASS":"***","X":1})"},
        {"any spacing", "{\"_COMP_PASS\"\r\n\t:\n \"727\"}", "{\"_COMP_PASS\"\r\n\t:\n \"***\"}"},
        {"a number", R"({"_COMP_PASS": 727, "X":1})", R"({"_COMP_PASS": ***, "X":1})"},
        {"twice, in an answer", R"({"DATA":[{"_COMP_PASS":"a"},{"_COMP_PASS" : "b"}]})",
         R"({"DATA":[{"_COMP_PASS":"***"},{"_COMP_PASS" : "***"}]})"},
        {"a cut text", R"({"_COMP_PASS":"72)", R"({"_COMP_PASS":"***)"},
        {"the name inside a string", R"({"CONTENT":"\"_COMP_PASS\" : \"x\""})",
         R"({"CONTENT":"\"_COMP_PASS\" : \"x\""})"},
        {"the name as a value", R"({"KEY":"_COMP_PASS","_COMP_PASSWORD":"x"})",
         R"({"KEY":"_COMP_PASS","_COMP_PASSWORD":"x"})"},
        {"an empty password", R"({"_COMP_PASS":""})", R"({"_COMP_PASS":""})"},
        {"the password echoed in a message", R"({"MESSAGE":"echo _COMP_PASS=Hwn\"q\\z!"})",
         R"({"MESSAGE":"echo _COMP_PASS=***!"})", R"(Hwn"q\z)"},
        {"under a member name spelt with an escape", R"({"\u005fCOMP_PASS":"Hwn\"q\\z"})",
         R"({"\u005fCOMP_PASS":"***"})", R"(Hwn"q\z)"},
        {"a password whose escaped form begins with it", R"({"M":"abcdef\\"})", R"({"M":"***"})", R"(abcdef\)"},
        {"a short password only as the member's value", R"({"_COMP_PASS":"727","PHONE":"010-727-1234"})",
         R"({"_COMP_PASS":"***","PHONE":"010-727-1234"})", "727"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        std::string shown = MaskCompanyPassword(c.text);
        CSecretText password;
        password.Set(c.password);
        password.Mask(shown);
        EXPECT_EQ(shown, c.masked);
    }
}

TEST_F(HwnHttpServiceTest, AddsTheCommonMembersByAgentKind)
{
    agent.httpService.compId = "C";
    agent.httpService.compPw = "P";
    agent.httpService.yykId = "Y";
    agent.httpService.platformId = "PL";
    // Kind indices 0 to 3 map to these AGT_GB texts; kind 3 gives an empty one.
    const char* const kinds[] = {"HWN", "RBT", "YYK", ""};
    for (int kind = 0; kind < 4; ++kind)
    {
        SCOPED_TRACE(kind);
        Json::Value request(Json::objectValue);
        request["_COMP_ID"] = "overwritten";
        EXPECT_TRUE(agent.httpService.AddCommonFields(kind, request));
        // The common members overwrite an existing _COMP_ID. Both sides are Json::Value objects
        // written by WriteJson, so member order does not matter.
        EXPECT_EQ(WriteJson(request), WriteJson(Object(std::string("{\"AGT_GB\":\"") + kinds[kind] +
                                                       "\",\"_COMP_ID\":\"C\",\"_COMP_PASS\":\"P\","
                                                       "\"_PLATFORM_ID\":\"PL\",\"_YYK_ID\":\"Y\"}")));
    }
}

TEST_F(HwnHttpServiceTest, HandlesEachKindOfAnswer)
{
    struct Case
    {
        const char* reason;
        Json::Value behaviour;
        std::string rawAnswer;
        std::vector<std::string> lines; // "HwnHttp" lines after the request line; "*" = any text
        bool broadcast;
        bool reset;
        const char* outcome = "";  // for the status strip: "ok", "failed" or "" (neither time moves)
        const char* recorded = ""; // the result the journal keeps for the answer ("" = none)
    };
    Json::Value none(Json::objectValue);
    Json::Value notFound;
    notFound["status"] = 404;
    Json::Value marker;
    marker["begin_marker"] = true;
    Json::Value cutShort;
    cutShort["close_mid_answer"] = true;
    // A non-2xx answer is logged as an empty response and counts as failed. Text that is not JSON
    // is logged and counts as ok, but is not broadcast. A transfer failure logs "response fail"
    // and resets every task.
    const Case cases[] = {
        {"answer with Korean text",
         none,
         "{\"RESULT\":\"OK\",\"MESSAGE\":\"완료\"}",
         {"response : {\"RESULT\":\"OK\",\"MESSAGE\":\"완료\"}"},
         true,
         false,
         "ok",
         "OK"},
        {"empty object", none, "{}", {"response : {}"}, true, false, "ok"},
        {"bytes that are not UTF-8 become U+FFFD, the characters around them stay",
         none,
         "{\"RESULT\":\"OK\",\"MESSAGE\":\"\xEA\xB0\x80\xFF\xEB\x82\x98\xEA\xB0\"}",
         {"response : {\"RESULT\":\"OK\",\"MESSAGE\":\"가\xEF\xBF\xBD나\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
         true,
         false,
         "ok",
         "OK"},
        {"a NUL byte ends the text: no NUL reaches the log, and what is left is no JSON",
         none,
         std::string("{\"RESULT\":\"A\0B\"}", 16),
         {"response : {\"RESULT\":\"A"},
         false,
         false,
         "ok",
         "not JSON"},
        {"not JSON", none, "<html>busy</html>", {"response : <html>busy</html>"}, false, false, "ok", "not JSON"},
        {"non-2xx status", notFound, "", {"response : "}, false, false, "failed", "HTTP 404"},
        {"begin marker", marker, "", {}, false, false},
        {"transfer failure", cutShort, "", {"response fail : *"}, false, true, "failed", "failed"},
    };
    QTemporaryDir directory;
    const std::string journalPath = directory.filePath("journal.sqlite").toStdString();
    std::string error;
    ASSERT_TRUE(agent.journal.Open(journalPath, {}, error)) << error;
    CJournalStore store;
    bool opened = false;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        host.Clear();
        for (CListeningTask* task : tasks)
        {
            task->answers.clear();
            task->resets = 0;
        }
        ASSERT_TRUE(s_hwn->SetBehaviour(c.behaviour));
        if (c.rawAnswer.empty())
            ASSERT_TRUE(s_hwn->ClearAnswer("*"));
        else
            ASSERT_TRUE(s_hwn->SetRawAnswer("*", c.rawAnswer));
        // Status times are zeroed for each case so that only this case's outcome can set them.
        agent.stats.http.lastOkUnixMs = 0;
        agent.stats.http.lastErrorUnixMs = 0;
        agent.stats.http.lastError.clear();
        ASSERT_TRUE(agent.httpService.Submit(Request("RBT_CheckPatient")));
        // Every poster free again means the completion has been handled.
        ASSERT_TRUE(WaitUntil([&] { return agent.httpService.posters[0].busy == 0; }, std::chrono::seconds(15)));
        SpinFor(std::chrono::milliseconds(50));

        std::vector<std::string> lines = host.LinesOf("HwnHttp");
        ASSERT_FALSE(lines.empty());
        // Drops the request line, so only the answer lines are compared.
        lines.erase(lines.begin());
        // The first handshake also names HWN's certificate (ServerCertificateTest).
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.rfind("certificate : ", 0) == 0; }),
                    lines.end());
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            const std::string& want = c.lines[i];
            // A wanted line ending in * matches by prefix. The real line must be longer than
            // want.size() + 2, which is at least four characters past the prefix, e.g. a readable
            // error text after "response fail : ".
            if (!want.empty() && want.back() == '*')
            {
                EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << lines[i];
                EXPECT_GT(lines[i].size(), want.size() + 2) << "a readable failure text";
            }
            else
            {
                EXPECT_EQ(lines[i], want);
            }
        }
        const std::string outcome = c.outcome;
        EXPECT_EQ(agent.stats.http.lastOkUnixMs > 0, outcome == "ok");
        EXPECT_EQ(agent.stats.http.lastErrorUnixMs > 0, outcome == "failed");
        EXPECT_EQ(agent.stats.http.lastError.empty(), outcome != "failed");
        for (CListeningTask* task : tasks)
        {
            EXPECT_EQ(task->answers.size(), c.broadcast ? 1u : 0u);
            EXPECT_EQ(task->resets, c.reset ? 1 : 0);
            if (c.reset)
            {
                EXPECT_TRUE(host.HasLine(task->name, "state: 0"));
            }
        }
        // Only cases with a recorded result touch the journal. The reader is opened once, after
        // the first write, and only the newest record is compared.
        if (*c.recorded != '\0')
        {
            ASSERT_TRUE(agent.journal.WaitUntilWritten());
            if (!opened)
            {
                opened = store.OpenForReading(journalPath, error);
                ASSERT_TRUE(opened) << error;
            }
            CJournalStore::Filter newest;
            newest.limit = 1;
            std::vector<JournalRecord> records;
            ASSERT_TRUE(store.Query(newest, records, error)) << error;
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].result, c.recorded);
        }
    }
    agent.journal.Close();
}

TEST_F(HwnHttpServiceTest, ADifferentMarkerPositionIsAnOrdinaryBody)
{
    // The marker as the RESULT value inside JSON reaches the tasks unchanged.
    const std::string body = std::string("{\"RESULT\":\"") + kBeginMarker + "\"}";
    ASSERT_TRUE(s_hwn->SetRawAnswer("*", body));
    ASSERT_TRUE(agent.httpService.Submit(Request("RBT_CheckPatient")));
    ASSERT_TRUE(WaitUntil([&] { return tasks[0]->answers.size() == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(tasks[0]->answers[0]["RESULT"].asString(), kBeginMarker);
}

TEST_F(HwnHttpServiceTest, CarriesThreeCallsAtOnceAndRefusesAFourth)
{
    // With a 1.5 s delay, all three requests reach the simulator before any answer, which shows
    // three posters carry calls at once.
    Json::Value slow;
    slow["delay_ms"] = 1500;
    ASSERT_TRUE(s_hwn->SetBehaviour(slow));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(agent.httpService.Submit(Request("RBT_SendMessage"))) << i;
    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->WaitForRequests(3, received)) << "all three in flight together";
    EXPECT_EQ(tasks[0]->answers.size(), 0u);

    QTemporaryDir directory;
    const std::string journalPath = directory.filePath("journal.sqlite").toStdString();
    std::string error;
    // The journal is opened only after the three calls were sent, so the refused call's record is
    // the only one.
    ASSERT_TRUE(agent.journal.Open(journalPath, {}, error)) << error;
    // The fourth Submit is refused without a log line; its journal record gives the reason.
    EXPECT_FALSE(agent.httpService.Submit(Request("RBT_SendMessage")));
    EXPECT_EQ(host.LinesOf("HwnHttp").size(), 3u) << "no line for the refused call";
    // The journal says why the call never left.
    ASSERT_TRUE(agent.journal.WaitUntilWritten());
    CJournalStore store;
    ASSERT_TRUE(store.OpenForReading(journalPath, error)) << error;
    std::vector<JournalRecord> records;
    ASSERT_TRUE(store.Query({}, records, error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "refused");
    EXPECT_EQ(records[0].name, "RBT_SendMessage");
    EXPECT_EQ(records[0].payload, "not sent: all 3 calls to HWN are busy");
    agent.journal.Close();

    ASSERT_TRUE(WaitUntil([&] { return tasks[0]->answers.size() == 3; }, std::chrono::seconds(15)));
    // Once all three answers are in, a poster is free again.
    EXPECT_TRUE(agent.httpService.Submit(Request("RBT_SendMessage"))) << "free again";
}

TEST_F(HwnHttpServiceTest, ShutdownIsPromptDuringASlowCallAndLaterRequestsAreRefused)
{
    Json::Value silent;
    silent["no_answer"] = true;
    ASSERT_TRUE(s_hwn->SetBehaviour(silent));
    ASSERT_TRUE(agent.httpService.Submit(Request("RBT_CheckPatient")));
    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->WaitForRequests(1, received));

    const auto before = std::chrono::steady_clock::now();
    agent.httpService.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // A second Shutdown is expected to be harmless.
    agent.httpService.Shutdown();

    host.Clear();
    // busy is forced to 0 so that the refusal comes from the shut-down service, not from a busy
    // poster; the only log line is the request error.
    agent.httpService.posters[0].busy = 0;
    EXPECT_FALSE(agent.httpService.Submit(Request("RBT_CheckPatient")));
    EXPECT_EQ(host.LinesOf("HwnHttp"), std::vector<std::string>{"request : http request error"});
}

TEST(HwnResult, ReadsResultAndMessageAsText)
{
    struct Case
    {
        const char* answer;
        bool readable;
        const char* result;
        const char* message;
    };
    // Parse fills both fields only when the answer is an object whose RESULT is a scalar (string,
    // number, bool or null), turned into text with null as "". An absent MESSAGE keeps the old
    // message. A missing or composite RESULT, a composite MESSAGE, or a non-object answer leaves
    // both fields untouched and returns false.
    const Case cases[] = {
        {R"({"RESULT":"OK","MESSAGE":"완료"})", true, "OK", "완료"},
        {R"({"RESULT":"FAIL"})", true, "FAIL", "kept"},
        {R"({"RESULT":12,"MESSAGE":true})", true, "12", "true"},
        {R"({"RESULT":null,"MESSAGE":null})", true, "", ""},
        {R"({"MESSAGE":"no result"})", false, "before", "kept"},
        {R"({})", false, "before", "kept"},
        {R"({"RESULT":{"A":1}})", false, "before", "kept"},
        {R"({"RESULT":"OK","MESSAGE":["x"]})", false, "before", "kept"},
        {R"([{"RESULT":"OK"}])", false, "before", "kept"},
        {R"("OK")", false, "before", "kept"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer);
        HwnResult read{"before", "kept"};
        EXPECT_EQ(read.Parse(Object(c.answer)), c.readable);
        EXPECT_EQ(read.result, c.result);
        EXPECT_EQ(read.message, c.message);
    }
}
