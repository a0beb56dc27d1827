// The reference the agent's robot link is measured against: the least a
// libmosquitto client can do to answer an echo request. It subscribes to
// "server/echoMessage" at QoS 1 (as the agent subscribes "server/#"), and
// republishes every payload unchanged on "client/echoMessage" from inside the
// message callback, with Nagle's algorithm off and the library's blocking loop
// doing all network work. Prints "READY" once the broker has granted the
// subscription; it runs until it is killed (the bench sends SIGTERM).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <mosquitto.h>

#include "bench/ReferenceClient.h"

namespace
{
const char* const kRequestTopic = "server/echoMessage";
const char* const kAnswerTopic = "client/echoMessage";
constexpr int kRequestQos = 1;
constexpr int kAnswerQos = 0;

void OnConnect(mosquitto* mosq, void*, int rc)
{
    if (rc != 0)
    {
        std::fprintf(stderr, "ref_responder: broker refused the connection: %s\n", mosquitto_connack_string(rc));
        return;
    }
    const int result = mosquitto_subscribe(mosq, nullptr, kRequestTopic, kRequestQos);
    if (result != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "ref_responder: subscribe failed: %s\n", mosquitto_strerror(result));
}

void OnSubscribe(mosquitto*, void*, int, int, const int*)
{
    std::printf("READY\n");
    std::fflush(stdout);
}

void OnMessage(mosquitto* mosq, void*, const mosquitto_message* message)
{
    if (std::strcmp(message->topic, kRequestTopic) != 0)
        return;
    mosquitto_publish(mosq, nullptr, kAnswerTopic, message->payloadlen, message->payload, kAnswerQos, false);
}
}

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    int port = 1883;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--host") == 0)
            host = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
    }

    return RunReferenceClient("ref_responder", "kemvar-bench-reference", host, port, nullptr, OnConnect, OnSubscribe,
                              OnMessage);
}
