/*
 * Tests the echo task on its own. Deliver parses a request and calls OnMqttMessage directly, and
 * the publish observer stores each topic and text pair. OnlyAnswer expects exactly one publication
 * on client/echoMessage and returns it parsed. The tests cover the answer's members, the refusal
 * of an incomplete header, exact topic matching, and an immediate answer to each of several
 * requests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/writer.h>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "tasks/robot/ResEchoMessageRobotTask.h"
#include "tests/support/RecordingHost.h"

namespace
{
// The echo task alone, fed parsed requests; what it publishes is caught at the
// MQTT service's publish seam (there is no broker).
class ResEchoMessageRobotTaskTest : public ::testing::Test
{
protected:
    ResEchoMessageRobotTaskTest()
    {
        agent.mqttService.SetPublishObserver(
            [this](const std::string& topic, const std::string& text) { published.emplace_back(topic, text); });
        // The agent's task list owns the task; the test keeps only a raw pointer to it.
        agent.tasks.push_back(std::make_unique<CResEchoMessageRobotTask>(&agent));
        task = static_cast<CResEchoMessageRobotTask*>(agent.tasks.back().get());
    }

    void Deliver(const std::string& topic, const std::string& request)
    {
        Json::Value message;
        ASSERT_TRUE(ParseJson(request, message)) << request;
        task->OnMqttMessage(topic, message);
    }

    Json::Value OnlyAnswer()
    {
        Json::Value answer;
        EXPECT_EQ(published.size(), 1u);
        // With nothing published, an empty value is returned so that later checks fail rather than
        // the test reading past an empty vector.
        if (published.empty())
            return answer;
        EXPECT_EQ(published.front().first, "client/echoMessage");
        EXPECT_TRUE(ParseJson(published.front().second, answer));
        return answer;
    }

    CRecordingHost host;
    CKemvarAgent agent{&host};
    CResEchoMessageRobotTask* task = nullptr;
    std::vector<std::pair<std::string, std::string>> published;
};
}

TEST_F(ResEchoMessageRobotTaskTest, AnswersWithTheTextAndTheCorrelationId)
{
    Deliver("server/echoMessage",
            R"({"id":"request/echoMessage","timestamp":"t","correlationId":"c-7","request":{"message":"안녕"}})");
    const Json::Value answer = OnlyAnswer();
    EXPECT_EQ(answer.getMemberNames(),
              (std::vector<std::string>{"correlationId", "id", "message", "response", "result", "resultCode",
                                        "timestamp", "version"}));
    EXPECT_EQ(answer["id"], "response/echoMessage");
    EXPECT_EQ(answer["correlationId"], "c-7");
    EXPECT_EQ(answer["resultCode"], "0");
    EXPECT_EQ(answer["result"], "OK");
    EXPECT_EQ(answer["message"], "");
    EXPECT_EQ(answer["response"].getMemberNames(), std::vector<std::string>{"message"});
    EXPECT_EQ(answer["response"]["message"], "안녕");
    // The answer is sent during the call itself: the task keeps the text but ends in state 0 with
    // no deadline.
    EXPECT_EQ(task->text, "안녕");
    EXPECT_EQ(task->state, 0);
    EXPECT_EQ(task->deadline, 0);
    EXPECT_TRUE(host.LinesOf("ResEchoMessage").empty());
}

TEST_F(ResEchoMessageRobotTaskTest, RefusesAnIncompleteHeaderWithMinusTwo)
{
    // The request has no timestamp, which makes the header incomplete. The answer is then "-2"
    // with no correlationId and no response.
    Deliver("server/echoMessage", R"({"id":"request/echoMessage","correlationId":"c","request":{"message":"m"}})");
    const Json::Value answer = OnlyAnswer();
    EXPECT_EQ(answer["resultCode"], "-2");
    EXPECT_FALSE(answer.isMember("correlationId"));
    EXPECT_FALSE(answer.isMember("response"));
    EXPECT_EQ(answer["result"], "");
    EXPECT_EQ(answer["message"], "");
}

TEST_F(ResEchoMessageRobotTaskTest, IgnoresOtherTopics)
{
    const std::string request = R"({"id":"request/echoMessage","timestamp":"t","correlationId":"c"})";
    // These differ from server/echoMessage by name, case, an extra level or the prefix. None of
    // them may be answered.
    for (const char* topic : {"server/sendMessage", "server/echomessage", "server/echoMessage/x", "client/echoMessage"})
    {
        SCOPED_TRACE(topic);
        Deliver(topic, request);
    }
    EXPECT_TRUE(published.empty());
}

TEST_F(ResEchoMessageRobotTaskTest, AnswersEveryRequestAtOnceInTurn)
{
    for (int i = 0; i < 3; ++i)
        Deliver("server/echoMessage", R"({"id":"x","timestamp":"t","correlationId":)" + std::to_string(i) + "}");
    ASSERT_EQ(published.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        Json::Value answer;
        ASSERT_TRUE(ParseJson(published[i].second, answer));
        EXPECT_EQ(answer["correlationId"], std::to_string(i));
        EXPECT_EQ(answer["response"]["message"], "");
    }
}
