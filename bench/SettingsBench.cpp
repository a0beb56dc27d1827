// What the settings cost a relayed patient call: HWN pushes a call for a
// treatment chair and the agent looks the chair's code up in the "pos-to-poi"
// table of a real INI file, 99 entries long, through the host's
// read-and-write-back settings calls, as the headless host does.
//
// BM_PosToPoiRelay times single lookups (one call per repetition), so the
// median of its repetitions is the p50 of one relayed call. The other
// benchmarks time the store's single operations.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "bench/ProfileHost.h"
#include "core/KemvarAgent.h"

namespace
{
constexpr int kPosToPoiEntries = 99;
constexpr int kRelayRepetitions = 101;
const char* const kSettingsFileName = "KemvarAgentApp.ini";
const char* const kPosToPoiSection = "pos-to-poi";
const char* const kLastCode = "TR99";
const char* const kLastPoi = "POI_CHAIR_99";
const char* const kLastEntry = "TR99;POI_CHAIR_99";

// A settings file as the agent leaves it after a few runs: UTF-16LE with a
// byte-order mark (what the agent creates), CR LF, every section filled, the
// position table full.
std::string SettingsText()
{
    std::string text = "[HwnTcpService]\r\nip=127.0.0.1\r\nport=55555\r\nouterIp=127.0.0.1\r\nouterPort=55555\r\n"
                       "[HwnHttpService]\r\nhost=https://127.0.0.1:8443/api/v1\r\ncompId=727\r\ncompPw=727\r\n"
                       "yykId=29366121\r\nplatformId=KEMVAR\r\n"
                       "[RobotMqttService]\r\nip=127.0.0.1\r\nport=1883\r\nreconnect-sec=60\r\n"
                       "[startService]\r\nreconnect=60\r\n"
                       "[pos-to-poi]\r\n";
    for (int n = 1; n <= kPosToPoiEntries; ++n)
    {
        char line[64];
        std::snprintf(line, sizeof line, "pos%02d=TR%02d;POI_CHAIR_%02d\r\n", n, n, n);
        text += line;
    }
    return text;
}

class CSettingsFile final
{
public:
    CSettingsFile()
    {
        char pattern[] = "/tmp/kemvar-settings-bench-XXXXXX";
        if (mkdtemp(pattern))
            m_directory = pattern;
        m_path = m_directory + "/" + kSettingsFileName;
        std::ofstream out(m_path, std::ios::binary);
        out.write("\xff\xfe", 2);
        for (const char c : SettingsText())
        {
            out.put(c);
            out.put('\0');
        }
    }

    ~CSettingsFile()
    {
        std::error_code ignored;
        if (!m_directory.empty())
            std::filesystem::remove_all(m_directory, ignored);
    }

    CSettingsFile(const CSettingsFile&) = delete;
    CSettingsFile& operator=(const CSettingsFile&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_directory;
    std::string m_path;
};

// A store that does not find what the file holds would be measured doing
// nothing; such a run is reported as an error instead of a time.
bool Expect(benchmark::State& state, const std::string& what, const std::string& got, const std::string& want)
{
    if (got == want)
        return true;
    state.SkipWithError((what + " gave \"" + got + "\", not \"" + want + "\"").c_str());
    return false;
}

void BM_PosToPoiRelay(benchmark::State& state)
{
    CSettingsFile file;
    CProfileHost host(file.Path());
    CKemvarAgent agent(&host);
    if (!Expect(state, "the lookup of TR99", agent.PosToPoi(kLastCode), kLastPoi))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(agent.PosToPoi(kLastCode));
}
BENCHMARK(BM_PosToPoiRelay)
    ->Iterations(1)
    ->Repetitions(kRelayRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_ProfileReadWriteString(benchmark::State& state)
{
    CSettingsFile file;
    CProfileHost host(file.Path());
    if (!Expect(state, "pos99", host.ReadProfileString(kPosToPoiSection, "pos99", ""), kLastEntry))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(host.ReadProfileString(kPosToPoiSection, "pos99", ""));
}
BENCHMARK(BM_ProfileReadWriteString)->Unit(benchmark::kMicrosecond);

void BM_ProfileReadString(benchmark::State& state)
{
    CSettingsFile file;
    CProfileHost host(file.Path());
    if (!Expect(state, "pos99", host.Profile().ReadString(kPosToPoiSection, "pos99", ""), kLastEntry))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(host.Profile().ReadString(kPosToPoiSection, "pos99", ""));
}
BENCHMARK(BM_ProfileReadString)->Unit(benchmark::kMicrosecond);

void BM_ProfileReadWriteInt(benchmark::State& state)
{
    CSettingsFile file;
    CProfileHost host(file.Path());
    // 45 is not the default, so a store that ignores the file shows.
    host.Profile().WriteString("RobotMqttService", "reconnect-sec", "45");
    if (!Expect(state, "reconnect-sec", std::to_string(host.ReadProfileInt("RobotMqttService", "reconnect-sec", 60)),
                "45"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(host.ReadProfileInt("RobotMqttService", "reconnect-sec", 60));
}
BENCHMARK(BM_ProfileReadWriteInt)->Unit(benchmark::kMicrosecond);
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The agent's services are Qt objects; give them the application they expect.
    QCoreApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
