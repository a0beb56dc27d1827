#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/JsonText.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentTask.h"
#include "tests/support/JsonPrinter.h"
#include "tests/support/RecordingHost.h"

// Robot tasks fed synthetic events: an agent that was never initialised (no
// broker, posters not opened), the task(s) under test in its list, what they
// publish caught at the MQTT service's publish seam and what they submit at
// the HTTP service's request observer. Never opened, a poster keeps each request it
// takes, so three submissions fill the posters, as three calls in flight do.
class RobotTaskHarness : public ::testing::Test
{
protected:
    struct Published
    {
        std::string topic;
        Json::Value message;
    };

    RobotTaskHarness()
    {
        agent.mqttService.SetPublishObserver([this](const std::string& topic, const std::string& text) {
            Json::Value message;
            EXPECT_TRUE(ParseJson(text, message)) << text;
            published.push_back({topic, message});
        });
        agent.httpService.SetRequestObserver([this](const std::string& text) {
            Json::Value request;
            EXPECT_TRUE(ParseJson(text, request)) << text;
            submitted.push_back(request);
        });
        agent.httpService.compId = "727";
        agent.httpService.compPw = "727";
        agent.httpService.yykId = "29366121";
        agent.httpService.platformId = "KEMVAR";
        agent.SetClock([this] { return now; });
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

    // A complete request envelope with the given "request" object text.
    static std::string Envelope(const std::string& api, const std::string& correlationId,
                                const std::string& requestObject)
    {
        return R"({"id":"request/)" + api + R"(","version":"1","timestamp":"2024-03-05 08:07:00","correlationId":")" +
               correlationId + R"(","request":)" + requestObject + "}";
    }

    void Deliver(const std::string& topic, const std::string& text)
    {
        agent.BroadcastMqttMessage(topic, Parsed(text));
    }

    void Answer(const std::string& text)
    {
        agent.BroadcastHttpResponse(Parsed(text));
    }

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

    // The common members every HWN request of a robot task carries.
    static Json::Value CommonMembers(const std::string& api)
    {
        Json::Value request(Json::objectValue);
        request["_API_NAME"] = api;
        request["_COMP_ID"] = "727";
        request["_COMP_PASS"] = "727";
        request["_YYK_ID"] = "29366121";
        request["_PLATFORM_ID"] = "KEMVAR";
        request["AGT_GB"] = "YYK";
        return request;
    }

    std::int64_t now = 5000;
    CRecordingHost host;
    CKemvarAgent agent{&host};
    std::vector<Published> published;
    std::vector<Json::Value> submitted;
};
