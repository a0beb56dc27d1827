#pragma once

#include <cstdio>
#include <string>

#include <mosquitto.h>

// The MQTT side the bench's reference programs share: a libmosquitto client
// with Nagle's algorithm off whose blocking loop does all network work, the
// program's own callbacks doing the rest. Returns only when the loop ends
// (the bench stops its references with SIGTERM), with 1, after saying why on
// standard error under `name`.
inline int RunReferenceClient(const char* name, const char* clientId, const std::string& host, int port, void* userData,
                              void (*onConnect)(mosquitto*, void*, int),
                              void (*onSubscribe)(mosquitto*, void*, int, int, const int*),
                              void (*onMessage)(mosquitto*, void*, const mosquitto_message*))
{
    constexpr int kKeepaliveSec = 60;
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new(clientId, true, userData);
    if (!mosq)
    {
        std::fprintf(stderr, "%s: cannot create the client\n", name);
        mosquitto_lib_cleanup();
        return 1;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, onConnect);
    mosquitto_subscribe_callback_set(mosq, onSubscribe);
    mosquitto_message_callback_set(mosq, onMessage);

    int rc = mosquitto_connect(mosq, host.c_str(), port, kKeepaliveSec);
    if (rc != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "%s: connect to %s:%d failed: %s\n", name, host.c_str(), port, mosquitto_strerror(rc));
    else
    {
        rc = mosquitto_loop_forever(mosq, -1, 1);
        std::fprintf(stderr, "%s: loop ended: %s\n", name, mosquitto_strerror(rc));
    }
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return 1;
}
