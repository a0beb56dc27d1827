#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "tests/support/HwnTcpPeer.h"
#include "tests/support/JsonPrinter.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

// HWN-side tasks fed synthetic HTTP answers and real TCP frames: an agent that
// was never initialised (no broker, HTTP posters not opened) but listens for
// HWN on a loopback port, the tasks under test in its list, their HTTP requests caught
// at the HTTP service's request observer and their robot messages at the MQTT
// service's publish seam. Never opened, a poster keeps each request it takes.
class HwnTaskHarness : public ::testing::Test
{
protected:
    struct Published
    {
        std::string topic;
        Json::Value message;
    };

    HwnTaskHarness()
    {
        agent.mqttService.SetPublishObserver([this](const std::string& topic, const std::string& text) {
            published.push_back({topic, Parsed(text)});
        });
        agent.httpService.SetRequestObserver([this](const std::string& text) { submitted.push_back(Parsed(text)); });
        agent.httpService.compId = "727";
        agent.httpService.compPw = "727";
        agent.httpService.yykId = "29366121";
        agent.httpService.platformId = "KEMVAR";
        agent.SetClock([this] { return now; });
        host.settings["HwnTcpService/port"] = "0";
    }

    // Opens the TCP service and connects one HWN peer to it.
    void ConnectHwn()
    {
        agent.tcpService.Initialize();
        ASSERT_TRUE(hwn.Connect(agent.tcpService.listenSocket.LocalPort()));
        ASSERT_TRUE(WaitUntil([&] { return agent.tcpService.msgSockets.size() == 1; }));
    }

    // Sends one frame from HWN and waits until every task has seen it.
    void Push(const std::string& text)
    {
        const std::size_t received = ReceiveLines();
        ASSERT_TRUE(hwn.SendFrame(text));
        ASSERT_TRUE(WaitUntil([&] { return ReceiveLines() > received; }));
    }

    std::size_t ReceiveLines() const
    {
        std::size_t count = 0;
        for (const std::string& line : host.LinesOf("HwnTcp"))
            count += line.rfind("receive : ", 0) == 0;
        return count;
    }

    template <class Task>
    Task* Add()
    {
        agent.tasks.push_back(std::make_unique<Task>(&agent));
        return static_cast<Task*>(agent.tasks.back().get());
    }

    static Json::Value Parsed(const std::string& text)
    {
        Json::Value value;
        EXPECT_TRUE(ParseJson(text, value)) << text;
        return value;
    }

    void Answer(const std::string& text) { agent.BroadcastHttpResponse(Parsed(text)); }

    void FreePosters()
    {
        for (auto& poster : agent.httpService.posters)
            poster.busy = 0;
    }

    void FillPosters()
    {
        for (auto& poster : agent.httpService.posters)
            poster.busy = 1;
    }

    // The common members of an HWN request from an agent of kind `agentGb`.
    static Json::Value CommonMembers(const std::string& api, const std::string& agentGb)
    {
        Json::Value request(Json::objectValue);
        request["_API_NAME"] = api;
        request["_COMP_ID"] = "727";
        request["_COMP_PASS"] = "727";
        request["_YYK_ID"] = "29366121";
        request["_PLATFORM_ID"] = "KEMVAR";
        request["AGT_GB"] = agentGb;
        return request;
    }

    // Checks the parts of a reply to HWN that never vary and returns it parsed.
    static Json::Value Reply(const std::string& frame)
    {
        const Json::Value reply = Parsed(frame);
        EXPECT_EQ(reply.getMemberNames(), (std::vector<std::string>{"DATA", "MESSAGE", "RESULT", "TIME_STAMP"}))
            << frame;
        EXPECT_TRUE(std::regex_match(JsonMemberText(reply, "TIME_STAMP"),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:0000)")))
            << frame;
        return reply;
    }

    static Json::Value PlainData()
    {
        Json::Value data(Json::arrayValue);
        data.append(Json::Value());
        return data;
    }

    std::int64_t now = 5000;
    CRecordingHost host;
    CKemvarAgent agent{&host};
    CHwnTcpPeer hwn;
    std::vector<Published> published;
    std::vector<Json::Value> submitted;
};
