/*
 * Exercises the robot tasks end to end against real processes. SetUpTestSuite starts the broker
 * and HWN simulator once. SetUp resets the simulator's recorded requests, behaviour and canned
 * answers, points the agent at both, initialises it and ticks it every 30 ms. It then connects the
 * robot on "client/#" and waits until the agent's own subscription is acknowledged. Tests publish
 * with Ask, read replies with Answers, and steer failures through the simulator's behaviour
 * settings. clockOffset lets a test jump the agent's clock past a task's deadline without waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QTimer>

#include "core/Clock.h"
#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/JsonPrinter.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

// The whole road of a robot request: the robot (a plain MQTT client) publishes
// on "server/<api>" through a real mosquitto broker; the agent, ticked every
// 30 ms as in the host, calls the HWN simulator over HTTPS with its own CA;
// the robot reads the answer on "client/<api>". One broker and one simulator
// serve the suite; each test gets a fresh agent and robot.
namespace
{
// The agent logs this line once the broker acknowledges its subscription; SetUp waits for it so
// the robot does not publish before the agent listens.
const char* const kSubackLine = "log : Client kemvar agent received SUBACK";
// How long a test keeps running before concluding that nothing more will arrive.
constexpr std::chrono::milliseconds kQuietSpell{600};

Json::Value Parsed(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

std::string Envelope(const std::string& api, const std::string& correlationId, const std::string& requestObject)
{
    return R"({"id":"request/)" + api + R"(","version":"1","timestamp":"2024-03-05 08:07:00","correlationId":")" +
           correlationId + R"(","request":)" + requestObject + "}";
}

class RobotTasksThroughHwnTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // If the broker fails to start, the assertion returns before the simulator is made,
        // leaving s_hwn null for SetUp to catch.
        s_broker = new CMosquittoBroker();
        ASSERT_TRUE(s_broker->Start()) << s_broker->Output();
        s_hwn = new CHwnSimulator();
        ASSERT_TRUE(s_hwn->Start()) << s_hwn->Output();
    }

    static void TearDownTestSuite()
    {
        delete s_hwn;
        s_hwn = nullptr;
        delete s_broker;
        s_broker = nullptr;
    }

    void SetUp() override
    {
        // Stops each test early when suite setup left either process missing.
        ASSERT_TRUE(s_broker && s_hwn);
        ASSERT_TRUE(s_hwn->ClearRequests()) << s_hwn->Output();
        // An empty behaviour object returns the simulator to plain answers, and "*" drops every
        // raw answer earlier tests set.
        ASSERT_TRUE(s_hwn->SetBehaviour(Json::Value(Json::objectValue)));
        ASSERT_TRUE(s_hwn->ClearAnswer("*"));
        // Makes the agent's HTTPS client trust the simulator's own CA.
        setenv("SSL_CERT_FILE", s_hwn->CaPath().c_str(), 1);
        host.settings["RobotMqttService/port"] = std::to_string(s_broker->Port());
        host.settings["RobotMqttService/reconnect-sec"] = "1";
        host.settings["HwnTcpService/port"] = "0";
        host.settings["HwnHttpService/host"] = s_hwn->ApiUrl();
        // The real steady clock plus an offset, so moving clockOffset jumps time for the agent
        // alone.
        agent.SetClock([this] { return SteadyClockNowMs() + clockOffset; });
        agent.Initialize();
        agent.serviceStarted = true; // no registration with HWN here
        QObject::connect(&ticker, &QTimer::timeout, [this] { agent.Tick(); });
        ticker.start(30);

        robot = std::make_unique<CMqttTestClient>(s_broker->Port(), "kemvar test robot http");
        ASSERT_TRUE(robot->Connect());
        ASSERT_TRUE(robot->Subscribe("client/#"));
        // Waits for the agent's SUBACK line so the first request is not published before the agent
        // is subscribed.
        ASSERT_TRUE(WaitUntil([&] { return host.HasLine("RobotMqtt", kSubackLine); })) << s_broker->Output();
    }

    void TearDown() override
    {
        // The ticker stops first so no Tick runs during or after Shutdown.
        ticker.stop();
        robot.reset();
        agent.Shutdown();
    }

    void Ask(const std::string& api, const std::string& correlationId, const std::string& requestObject)
    {
        ASSERT_TRUE(robot->Publish("server/" + api, Envelope(api, correlationId, requestObject)));
    }

    // The robot's answers so far, parsed; waits for at least `count`.
    std::vector<std::pair<std::string, Json::Value>> Answers(std::size_t count)
    {
        // Gives up after 15 s and returns whatever arrived, so the caller's size assertion reports
        // any shortfall.
        EXPECT_TRUE(robot->WaitForMessages(count, std::chrono::seconds(15))) << s_hwn->Output();
        std::vector<std::pair<std::string, Json::Value>> answers;
        for (const auto& message : robot->Messages())
            answers.emplace_back(message.topic, Parsed(message.payload));
        return answers;
    }

    // Returns null when no task has that name.
    CKemvarAgentTask* Task(const std::string& name)
    {
        for (const auto& task : agent.tasks)
            if (task->name == name)
                return task.get();
        return nullptr;
    }

    // The task has submitted its call and waits for HWN's answer.
    bool WaitForWaiting(const std::string& name)
    {
        // Checks that the task exists before reading its state.
        return WaitUntil([&] { return Task(name) && Task(name)->state == 1; });
    }

    static CMosquittoBroker* s_broker;
    static CHwnSimulator* s_hwn;
    std::int64_t clockOffset = 0;
    CRecordingHost host;
    CKemvarAgent agent{&host};
    QTimer ticker;
    std::unique_ptr<CMqttTestClient> robot;
};

CMosquittoBroker* RobotTasksThroughHwnTest::s_broker = nullptr;
CHwnSimulator* RobotTasksThroughHwnTest::s_hwn = nullptr;
}

TEST_F(RobotTasksThroughHwnTest, EachApiReachesHwnAsSentAndItsAnswerReachesTheRobot)
{
    struct Case
    {
        const char* api;
        const char* parameters;
        const char* hwnApi;
        const char* hwnMembers; // besides the common members
        const char* responseMember; // "" when the answer has no "response"
        std::size_t responseItems;
        const char* firstItemMember;
        const char* firstItemValue;
    };
    const Case cases[] = {
        {"checkPatient", R"({"patId":"11122233"})", "RBT_CheckPatient", R"({"PAT_ID":"11122233","PAT_NM":""})",
         "checkPatientArr", 1, "patNm", "사아자"},
        {"getReservation", R"({"patId":"11122233","hpNo":"010-1112-2233"})", "RBT_GetReservation",
         R"({"PAT_ID":"11122233","HP_NO":"010-1112-2233"})", "reservationArr", 3, "deptNm", "치과"},
        {"changePatientForTreatment",
         R"({"patId":"20240001","patNm":"이서연","deptCd":"50","deptNm":"치과","chairCd":"C1","chairNm":"1번 체어",)"
         R"("drCd":"00000001","drNm":"최의사"})",
         "RBT_ChangePatientForTreatment",
         R"({"PAT_ID":"20240001","PAT_NM":"이서연","DEPT_CD":"50","DEPT_NM":"치과","CHAIR_CD":"C1",)"
         R"("CHAIR_NM":"1번 체어","DR_CD":"00000001","DR_NM":"최의사"})",
         "", 0, "", ""},
        {"addRetreatment", R"({"patId":"11122234","trtYmd":"20240310","custom1":"재진"})", "RBT_AddRetreatment",
         R"({"PAT_ID":"11122234","TRT_YMD":"20240310","CUSTOM1":"재진"})", "", 0, "", ""},
        {"sendMessage", R"({"title":"호출","content":"3번 진료실로 오세요"})", "RBT_SendMessage",
         R"({"TITLE":"호출","CONTENT":"3번 진료실로 오세요"})", "", 0, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.api);
        ASSERT_TRUE(s_hwn->ClearRequests());
        robot->ClearMessages();
        // Each API gets its own correlation id, so an answer from the wrong task would show up.
        Ask(c.api, std::string("corr-") + c.api, c.parameters);

        const auto answers = Answers(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].first, std::string("client/") + c.api);
        const Json::Value& answer = answers[0].second;
        EXPECT_EQ(answer["id"], std::string("response/") + c.api);
        EXPECT_EQ(answer["correlationId"], std::string("corr-") + c.api);
        EXPECT_EQ(answer["resultCode"], "0");
        EXPECT_EQ(answer["result"], "OK");
        // An empty responseMember marks an API whose answer carries no "response".
        if (c.responseMember[0] == '\0')
        {
            EXPECT_FALSE(answer.isMember("response"));
        }
        else
        {
            const Json::Value& list = answer["response"][c.responseMember];
            ASSERT_EQ(list.size(), c.responseItems);
            EXPECT_EQ(list[0][c.firstItemMember], c.firstItemValue);
        }

        // What HWN received: HWN's header lines in order, and the body byte for byte.
        std::vector<CHwnSimulator::Request> received;
        ASSERT_TRUE(s_hwn->Requests(received));
        ASSERT_EQ(received.size(), 1u);
        const CHwnSimulator::Request& request = received[0];
        EXPECT_EQ(request.path, "/api/v1");
        Json::Value expected = Parsed(c.hwnMembers);
        expected["_API_NAME"] = c.hwnApi;
        expected["_COMP_ID"] = "727";
        expected["_COMP_PASS"] = "727";
        expected["_YYK_ID"] = "29366121";
        expected["_PLATFORM_ID"] = "KEMVAR";
        expected["AGT_GB"] = "YYK";
        // The window members come from the clock, so whatever was sent is copied into the expected
        // body rather than predicted.
        const Json::Value sent = Parsed(request.body);
        for (const char* window : {"START_DT", "END_DT"})
            if (sent.isMember(window))
                expected[window] = sent[window]; // the clock's; checked by the task's own tests
        // Compares text, not parsed values, so member order and formatting must match WriteJson
        // exactly.
        EXPECT_EQ(request.body, WriteJson(expected));
        // Both the order and the values of the header lines must match. Content-Length counts the
        // body's UTF-8 bytes, so Korean text counts several bytes per character.
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Host", "127.0.0.1:" + std::to_string(s_hwn->HttpsPort())},
            {"User-Agent", "KemvarAgentApp"},
            {"Accept", "application/json"},
            {"Accept-Charset", "utf-8"},
            {"Accept-Language", "ko, en-US"},
            {"HWN_HWA_HDR_COMP_ID", "727"},
            {"HWN_HWA_HDR_COMP_PASS", "727"},
            {"HWN_HWA_HDR_YYK_ID", "29366121"},
            {"Content-Length", std::to_string(request.body.size())},
        };
        EXPECT_EQ(request.headers, headers);
    }
    // Korean text went to HWN raw, and came back raw in the logs too.
    EXPECT_TRUE(std::any_of(host.lines.begin(), host.lines.end(), [](const CRecordingHost::Line& line) {
        // The request logged under "HwnHttp" must show the Korean title as raw characters.
        return line.list == "HwnHttp" && line.text.find("\"TITLE\" : \"호출\"") != std::string::npos;
    }));
}

TEST_F(RobotTasksThroughHwnTest, AnswersEveryRowOfTheAnswerTablesFromHwnsAnswer)
{
    struct Case
    {
        const char* api;
        const char* hwnApi;
        const char* hwnAnswer;
        const char* resultCode;
        const char* result;
        const char* message;
        bool response;
    };
    // checkPatient answers "-2" for FAIL and for an OK element it cannot map, where getReservation
    // answers "-1" for a missing DATA or a non-object element. The relaying tasks pass FAIL or
    // DENIED on with "0", and give "-1" only for a missing or non-scalar RESULT or an answer that
    // is not an object.
    const Case cases[] = {
        {"checkPatient", "RBT_CheckPatient", R"({"RESULT":"EMPTY","MESSAGE":"해당 환자가 없습니다."})", "0", "EMPTY",
         "해당 환자가 없습니다.", true},
        {"checkPatient", "RBT_CheckPatient", R"({"RESULT":"FAIL","MESSAGE":"오류"})", "-2", "", "", false},
        {"checkPatient", "RBT_CheckPatient", R"({"RESULT":"OK","DATA":[{"PAT_ID":"1"}]})", "-2", "", "", false},
        {"getReservation", "RBT_GetReservation", R"({"RESULT":"EMPTY"})", "0", "EMPTY", "", true},
        {"getReservation", "RBT_GetReservation", R"({"RESULT":"OK"})", "-1", "", "", false},
        {"getReservation", "RBT_GetReservation", R"({"RESULT":"OK","DATA":[7]})", "-1", "", "", false},
        {"changePatientForTreatment", "RBT_ChangePatientForTreatment",
         R"({"RESULT":"FAIL","MESSAGE":"등록되지 않은 환자입니다."})", "0", "FAIL", "등록되지 않은 환자입니다.", false},
        {"changePatientForTreatment", "RBT_ChangePatientForTreatment", R"({"MESSAGE":"?"})", "-1", "", "", false},
        {"addRetreatment", "RBT_AddRetreatment", R"({"RESULT":"OK"})", "0", "OK", "", false},
        {"addRetreatment", "RBT_AddRetreatment", R"({"RESULT":{"code":1}})", "-1", "", "", false},
        {"sendMessage", "RBT_SendMessage", R"({"RESULT":"DENIED","MESSAGE":"수신 거부"})", "0", "DENIED", "수신 거부",
         false},
        {"sendMessage", "RBT_SendMessage", R"([])", "-1", "", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.api) + " " + c.hwnAnswer);
        // The simulator answers this HWN API with the given text; ClearAnswer after the row
        // restores its default answer.
        ASSERT_TRUE(s_hwn->SetRawAnswer(c.hwnApi, c.hwnAnswer));
        robot->ClearMessages();
        Ask(c.api, "row", R"({"patId":"11122233"})");
        const auto answers = Answers(1);
        ASSERT_EQ(answers.size(), 1u);
        const Json::Value& answer = answers[0].second;
        EXPECT_EQ(answer["correlationId"], "row");
        EXPECT_EQ(answer["resultCode"], c.resultCode);
        EXPECT_EQ(answer["result"], c.result);
        EXPECT_EQ(answer["message"], c.message);
        EXPECT_EQ(answer.isMember("response"), c.response);
        ASSERT_TRUE(s_hwn->ClearAnswer(c.hwnApi));
    }
}

TEST_F(RobotTasksThroughHwnTest, RefusesAnIncompleteHeaderAndASecondRequestWhileBusy)
{
    const char* const apis[] = {"checkPatient", "getReservation", "changePatientForTreatment", "addRetreatment",
                                "sendMessage"};
    for (const char* api : apis)
    {
        SCOPED_TRACE(api);
        robot->ClearMessages();
        // Lacks a timestamp, so every task must refuse it with "-2" and no correlation id.
        ASSERT_TRUE(robot->Publish(std::string("server/") + api, R"({"id":"x","correlationId":"no-timestamp"})"));
        const auto refused = Answers(1);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].second["resultCode"], "-2");
        EXPECT_FALSE(refused[0].second.isMember("correlationId"));
    }
    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->Requests(received));
    EXPECT_TRUE(received.empty()) << "an unusable header never reaches HWN";

    Json::Value slow;
    // Delays HWN's answer by 800 ms so the second request arrives while the task is still waiting.
    slow["delay_ms"] = 800;
    slow["count"] = 1;
    ASSERT_TRUE(s_hwn->SetBehaviour(slow));
    robot->ClearMessages();
    Ask("sendMessage", "first", R"({"title":"a","content":"b"})");
    ASSERT_TRUE(WaitForWaiting("ResSendMessage"));
    Ask("sendMessage", "second", R"({"title":"c","content":"d"})");
    // The refusal is published at once and the delayed answer later, which fixes their order.
    const auto answers = Answers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].second["resultCode"], "-2");
    EXPECT_FALSE(answers[0].second.isMember("correlationId"));
    EXPECT_EQ(answers[1].second["resultCode"], "0");
    EXPECT_EQ(answers[1].second["correlationId"], "first");
}

TEST_F(RobotTasksThroughHwnTest, CarriesThreeCallsAtOnceAndRefusesAFourthWithMinusOne)
{
    Json::Value slow;
    // The delay keeps each call open long enough for all three, and then the fourth request, to
    // arrive.
    slow["delay_ms"] = 1500;
    ASSERT_TRUE(s_hwn->SetBehaviour(slow));
    Ask("checkPatient", "one", R"({"patId":"11122233"})");
    ASSERT_TRUE(WaitForWaiting("ResCheckPatient"));
    Ask("addRetreatment", "two", R"({"patId":"11122234","trtYmd":"20240310"})");
    ASSERT_TRUE(WaitForWaiting("ResAddRetreatment"));
    Ask("sendMessage", "three", R"({"title":"t"})");
    ASSERT_TRUE(WaitForWaiting("ResSendMessage"));
    std::vector<CHwnSimulator::Request> received;
    // Three calls in flight take every poster, so the fourth task cannot submit and answers "-1"
    // with its correlation id.
    ASSERT_TRUE(s_hwn->WaitForRequests(3, received)) << "three calls at HWN at once";

    Ask("changePatientForTreatment", "four", R"({"patId":"20240001"})");
    const auto refused = Answers(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].first, "client/changePatientForTreatment");
    EXPECT_EQ(refused[0].second["resultCode"], "-1");
    EXPECT_EQ(refused[0].second["correlationId"], "four");

    // The first answer serves all three waiting tasks; the other two find them idle.
    const auto answers = Answers(4);
    ASSERT_EQ(answers.size(), 4u);
    // The first message is the "-1" refusal; the rest are the three tasks' answers.
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(answers[i].second["resultCode"], "0");
}

TEST_F(RobotTasksThroughHwnTest, ATransferFailureResetsEveryTaskAndAnswersNobody)
{
    Json::Value cut;
    // The simulator breaks the connection partway through its answer, after a 500 ms delay.
    cut["close_mid_answer"] = true;
    cut["delay_ms"] = 500;
    cut["count"] = 1;
    ASSERT_TRUE(s_hwn->SetBehaviour(cut));
    Ask("checkPatient", "lost", R"({"patId":"11122233"})");
    ASSERT_TRUE(WaitForWaiting("ResCheckPatient"));
    // Clearing the log first means the wait sees only lines written after the call began; it ends
    // on a line starting "response fail : ".
    host.Clear();
    ASSERT_TRUE(WaitUntil([&] {
        const auto lines = host.LinesOf("HwnHttp");
        return !lines.empty() && lines.back().rfind("response fail : ", 0) == 0;
    }, std::chrono::seconds(15)));
    // Every task in the agent logs "state: 0" and goes idle, including those that never had a
    // request.
    for (const auto& task : agent.tasks)
    {
        EXPECT_TRUE(host.HasLine(task->name, "state: 0")) << task->name;
        EXPECT_EQ(task->state, 0) << task->name;
    }
    // After the failure the robot must receive nothing at all.
    SpinFor(kQuietSpell);
    EXPECT_EQ(robot->MessageCount(), 0u);
}

TEST_F(RobotTasksThroughHwnTest, A404OrABeginMarkerLeavesTheRobotUnansweredUntilTheDeadline)
{
    struct Case
    {
        const char* reason;
        const char* behaviourKey;
        Json::Value behaviourValue;
        bool responseLine;
    };
    // A 404 status is logged as a response line and a begin marker is not; in both cases the task
    // keeps waiting and the robot hears nothing.
    const Case cases[] = {
        {"404", "status", 404, true},
        {"begin marker", "begin_marker", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        Json::Value behaviour;
        behaviour[c.behaviourKey] = c.behaviourValue;
        behaviour["count"] = 1;
        ASSERT_TRUE(s_hwn->SetBehaviour(behaviour));
        ASSERT_TRUE(s_hwn->ClearRequests());
        robot->ClearMessages();
        host.Clear();
        Ask("checkPatient", "unanswered", R"({"patId":"11122233"})");
        ASSERT_TRUE(WaitForWaiting("ResCheckPatient"));
        std::vector<CHwnSimulator::Request> received;
        ASSERT_TRUE(s_hwn->WaitForRequests(1, received));
        // The poster is freed once the call ends, while the task still waits in state 1.
        ASSERT_TRUE(WaitUntil([&] { return agent.httpService.posters[0].busy == 0; }));
        SpinFor(kQuietSpell);
        EXPECT_EQ(robot->MessageCount(), 0u);
        EXPECT_EQ(host.HasLine("HwnHttp", "response : "), c.responseLine);
        // Besides the request (and the response), only the first handshake's certificate line.
        std::vector<std::string> lines = host.LinesOf("HwnHttp");
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.rfind("certificate : ", 0) == 0; }),
                    lines.end());
        // For 404 the remaining lines are the request and the response; for the begin marker, only
        // the request.
        EXPECT_EQ(lines.size(), c.responseLine ? 2u : 1u);
        EXPECT_EQ(Task("ResCheckPatient")->state, 1);

        clockOffset += 30000; // past the task's deadline
        // Once the clock jumps, the next Tick finds the deadline passed; the task logs "timeout",
        // goes idle and publishes nothing.
        ASSERT_TRUE(WaitUntil([&] { return Task("ResCheckPatient")->state == 0; }));
        EXPECT_TRUE(host.HasLine("ResCheckPatient", "timeout"));
        SpinFor(std::chrono::milliseconds(100));
        EXPECT_EQ(robot->MessageCount(), 0u);
    }
}

TEST_F(RobotTasksThroughHwnTest, ShutdownDuringASlowCallIsPrompt)
{
    Json::Value silent;
    // The simulator takes the request and never answers, leaving the call open.
    silent["no_answer"] = true;
    ASSERT_TRUE(s_hwn->SetBehaviour(silent));
    Ask("sendMessage", "slow", R"({"title":"t"})");
    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->WaitForRequests(1, received));
    // With the ticker stopped, only Shutdown acts on the agent, and it must return within 5 s
    // despite the open call.
    ticker.stop();
    const auto before = std::chrono::steady_clock::now();
    agent.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}
