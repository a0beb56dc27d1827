// The inner paths every relayed message runs through: reading a robot request,
// writing the answer envelope, and (on the HWN TCP link) cutting frames out of
// the bytes a socket delivers.

#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "core/JsonText.h"

namespace
{
const char* const kEchoRequest =
    R"({"id":"request/echoMessage","version":"1","timestamp":"2024-06-07 10:11:12","correlationId":"4711",)"
    R"("request":{"message":"x"}})";

// The echo answer as the agent sends it: the answer envelope plus "response".
Json::Value EchoAnswer()
{
    Json::Value answer(Json::objectValue);
    answer["id"] = "response/echoMessage";
    answer["version"] = "1";
    answer["timestamp"] = "2024-06-07 10:11:12";
    answer["correlationId"] = "4711";
    answer["resultCode"] = "0";
    answer["result"] = "OK";
    answer["message"] = "";
    answer["response"]["message"] = "x";
    return answer;
}

void BM_ParseRobotRequest(benchmark::State& state)
{
    const std::string text = kEchoRequest;
    for (auto _ : state)
    {
        Json::Value root;
        benchmark::DoNotOptimize(ParseJson(text, root));
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_ParseRobotRequest);

void BM_WriteEchoAnswer(benchmark::State& state)
{
    const Json::Value answer = EchoAnswer();
    for (auto _ : state)
        benchmark::DoNotOptimize(WriteJson(answer));
}
BENCHMARK(BM_WriteEchoAnswer);
}

BENCHMARK_MAIN();
