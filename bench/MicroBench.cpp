// The inner paths every relayed message runs through: reading a robot request,
// writing the answer envelope, and (on the HWN TCP link) cutting frames out of
// the bytes a socket delivers.

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "core/JsonText.h"

// The envelope and the HWN framing come with their links; bench/CMakeLists.txt
// turns each on when its header is in the tree.
#ifdef KEMVAR_BENCH_ENVELOPE
#include "robot/RobotMessage.h"
#endif
#ifdef KEMVAR_BENCH_FRAMING
#include "hwn/tcp/HwnTcpFraming.h"
#endif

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

#ifdef KEMVAR_BENCH_ENVELOPE
// What the echo task does per request: read the header, build the answer, write it.
void BM_BuildEchoAnswer(benchmark::State& state)
{
    Json::Value request;
    ParseJson(kEchoRequest, request);
    for (auto _ : state)
    {
        RobotRequestHeader header;
        header.Parse(request);
        Json::Value answer = BuildResponse("response/echoMessage", header.correlationId, 0, "OK", "");
        answer["response"]["message"] = RequestParameterText(request, "message");
        benchmark::DoNotOptimize(WriteJson(answer));
    }
}
BENCHMARK(BM_BuildEchoAnswer);
#endif

#ifdef KEMVAR_BENCH_FRAMING
// An HWN push as it comes over TCP: a patient called to a chair, about 300 bytes
// of JSON and the end marker.
std::string CallPatientFrame()
{
    Json::Value message(Json::objectValue);
    message["_API_NAME"] = "RBT_CallPatientForTreatment";
    message["_COMP_ID"] = "727";
    message["_YYK_ID"] = "29366121";
    message["PAT_ID"] = "11122233";
    message["PAT_NM"] = "사아자";
    message["POS_CD"] = "TR07";
    message["POS_NM"] = "진료실07";
    message["TIME_STAMP"] = "2024-06-07 10:11:12";
    return FrameHwnTcpMessage(WriteJson(message));
}

// The socket's loop: append what a read delivered, cut what is complete, keep the rest.
void Reassemble(std::string& buffer, std::size_t& scanned, std::string_view chunk, std::size_t& frames)
{
    buffer.append(chunk.data(), chunk.size());
    const HwnTcpFrames found = SplitHwnTcpFrames(buffer, scanned);
    frames += found.frames.size();
    buffer.erase(0, found.consumed);
    scanned = found.frames.empty() ? buffer.size() : 0;
}

// state.range(0): bytes per read; 0 delivers each frame whole.
void BM_ReassembleHwnTcpFrames(benchmark::State& state)
{
    const std::string frame = CallPatientFrame();
    const std::size_t chunk = state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : frame.size();
    std::string buffer;
    std::size_t scanned = 0;
    std::size_t frames = 0;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frame.size(); at += chunk)
            Reassemble(buffer, scanned, std::string_view(frame).substr(at, chunk), frames);
    }
    if (frames != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("frames were lost or made up while reassembling");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReassembleHwnTcpFrames)->Arg(0)->Arg(64)->Arg(1);
#endif
}

BENCHMARK_MAIN();
