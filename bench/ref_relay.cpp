// The least relay for the HWN round trip: what any program that carries the
// robot's check-patient request to HWN and the answer back must do at the
// least. A libmosquitto client subscribed to "server/checkPatient" at QoS 1
// (behind --topic-prefix, so that it can share the broker with the agent);
// inside the message callback it reads the request's correlation id, posts the
// agent's check-patient call over one kept-alive HTTPS connection (libcurl's
// blocking interface), and publishes HWN's answer untouched inside a robot
// answer on "client/checkPatient" (behind the same prefix). Nagle's algorithm is off and the library's
// blocking loop does all network work. Prints "READY" once the broker has
// granted the subscription and the HTTPS connection is open; runs until killed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <json/value.h>
#include <json/writer.h>
#include <mosquitto.h>

#include "bench/CheckPatientPost.h"
#include "bench/ReferenceClient.h"
#include "core/JsonText.h"

namespace
{
const char* const kRequestTopic = "server/checkPatient";
const char* const kAnswerTopic = "client/checkPatient";
constexpr int kRequestQos = 1;
constexpr int kAnswerQos = 0;

struct Relay
{
    CCheckPatientPost& post;
    std::string requestTopic;
    std::string answerTopic;
};

void OnConnect(mosquitto* mosq, void* userData, int rc)
{
    if (rc != 0)
    {
        std::fprintf(stderr, "ref_relay: broker refused the connection: %s\n", mosquitto_connack_string(rc));
        return;
    }
    const auto* relay = static_cast<const Relay*>(userData);
    const int result = mosquitto_subscribe(mosq, nullptr, relay->requestTopic.c_str(), kRequestQos);
    if (result != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "ref_relay: subscribe failed: %s\n", mosquitto_strerror(result));
}

void OnSubscribe(mosquitto*, void*, int, int, const int*)
{
    std::printf("READY\n");
    std::fflush(stdout);
}

void OnMessage(mosquitto* mosq, void* userData, const mosquitto_message* message)
{
    const auto* relay = static_cast<const Relay*>(userData);
    if (relay->requestTopic != message->topic)
        return;
    CCheckPatientPost* post = &relay->post;
    Json::Value request;
    const std::string text(static_cast<const char*>(message->payload), message->payloadlen);
    if (!ParseJson(text, request))
        return;
    const std::string error = post->Post();
    if (!error.empty())
        std::fprintf(stderr, "ref_relay: HWN call failed: %s\n", error.c_str());
    // The id is the robot's text: quoted and escaped as JSON, whatever it holds.
    const std::string answer = R"({"id":"response/checkPatient","correlationId":)" +
                               Json::valueToQuotedString(JsonMemberText(request, "correlationId").c_str()) +
                               R"(,"resultCode":")" +
                               (error.empty() ? "0" : "-1") + R"(","response":)" +
                               (error.empty() ? post->Answer() : std::string("null")) + "}";
    mosquitto_publish(mosq, nullptr, relay->answerTopic.c_str(), static_cast<int>(answer.size()), answer.data(),
                      kAnswerQos, false);
}
}

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string url;
    std::string caFile;
    std::string topicPrefix;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--host") == 0)
            host = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--url") == 0)
            url = argv[i + 1];
        else if (std::strcmp(argv[i], "--ca") == 0)
            caFile = argv[i + 1];
        else if (std::strcmp(argv[i], "--topic-prefix") == 0)
            topicPrefix = argv[i + 1];
    }
    if (url.empty())
    {
        std::fprintf(stderr, "usage: %s --url URL [--ca FILE] [--host HOST] [--port PORT] [--topic-prefix P]\n",
                     argv[0]);
        return 2;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CCheckPatientPost post(url, caFile);
    // The connection and the TLS session are made before the first request,
    // as the agent's are by its registration.
    const std::string opened = post.Post();
    if (!opened.empty())
    {
        std::fprintf(stderr, "ref_relay: HWN call failed: %s\n", opened.c_str());
        return 1;
    }

    Relay relay{post, topicPrefix + kRequestTopic, topicPrefix + kAnswerTopic};
    const int status =
        RunReferenceClient("ref_relay", "kemvar-bench-relay", host, port, &relay, OnConnect, OnSubscribe, OnMessage);
    curl_global_cleanup();
    return status;
}
