// Fuzzes the settings store with arbitrary file bytes: the file an operator
// edits (or a disk error mangles) is outside input. Every profile operation
// runs over it, with the sections and keys the agent really uses, and the
// treatment-position lookup reads its 99 keys through the agent as the host
// serves them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "core/IniFile.h"
#include "core/KemvarAgent.h"
#include "core/KemvarAgentCallback.h"
#include "core/PrivateProfile.h"
#include "core/TextEncoding.h"
#include "tests/fuzz/FuzzCheck.h"

namespace
{
struct SettingKey
{
    const char* section;
    const char* key;
};

// The keys the agent reads, plus one that no file holds.
const SettingKey kKeys[] = {
    {"HwnTcpService", "ip"},        {"HwnTcpService", "port"},        {"HwnTcpService", "outerIp"},
    {"HwnTcpService", "outerPort"}, {"HwnHttpService", "host"},       {"HwnHttpService", "compId"},
    {"HwnHttpService", "compPw"},   {"HwnHttpService", "yykId"},      {"HwnHttpService", "platformId"},
    {"RobotMqttService", "ip"},     {"RobotMqttService", "port"},     {"RobotMqttService", "reconnect-sec"},
    {"startService", "reconnect"},  {"pos-to-poi", "pos01"},          {"pos-to-poi", "pos99"},
    {"no-such-section", "key"},
};

// Values every encoding a settings file may be in can hold, so each must read
// back exactly as written.
const char* const kValues[] = {"127.0.0.1", "55555", "진료실01;poi-1", "-2147483648", "a b;c"};

// A host that serves the agent's settings from the store, writing every read
// back as the real hosts do.
class CProfileHost final : public CKemvarAgentCallback
{
public:
    explicit CProfileHost(CPrivateProfile& profile)
        : m_profile(profile)
    {
    }
    void OnTaskLog(CKemvarAgentTask*, const std::string&) override {}
    void OnLog(const std::string&, const std::string&) override {}
    void OnPosList(const std::vector<TreatmentPosition>&) override {}
    std::string ReadProfileString(const std::string& section, const std::string& key,
                                  const std::string& defaultValue) override
    {
        return m_profile.ReadWriteString(section, key, defaultValue);
    }
    int ReadProfileInt(const std::string& section, const std::string& key, int defaultValue) override
    {
        return m_profile.ReadWriteInt(section, key, defaultValue);
    }

private:
    CPrivateProfile& m_profile;
};

QTemporaryDir* g_directory = nullptr;
std::string g_path;

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot create the settings file");
    std::size_t written = 0;
    while (written < size)
    {
        const ssize_t count = ::write(fd, data + written, size - written);
        FUZZ_CHECK(count > 0, "cannot write the settings file");
        written += static_cast<std::size_t>(count);
    }
    ::close(fd);
}

std::string ReadFile(const std::string& path)
{
    std::string bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, count);
    std::fclose(file);
    return bytes;
}

// What every key of the table reads as (with a default no file holds).
std::vector<std::string> ReadAll(CPrivateProfile& profile)
{
    std::vector<std::string> values;
    for (const SettingKey& key : kKeys)
        values.push_back(profile.ReadString(key.section, key.key, "\x01unset"));
    return values;
}

bool IsAscii(const std::string& text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Whether two readings agree. A value holding U+FFFD held bytes that were no
// text in the file's encoding; the store may drop such a stray byte (half a
// UTF-16 unit at the end of the file) when it appends after it. With
// `asciiOnly` only values whose meaning no encoding changes are compared.
bool SameValues(const std::vector<std::string>& now, const std::vector<std::string>& before, bool asciiOnly = false)
{
    for (std::size_t i = 0; i < before.size(); ++i)
    {
        if (asciiOnly && (!IsAscii(now[i]) || !IsAscii(before[i])))
            continue;
        if (now[i] != before[i] && before[i].find("\xEF\xBF\xBD") == std::string::npos)
            return false;
    }
    return true;
}

// What the next start of the agent would read from the file as it is now.
std::vector<std::string> ReadAllFromDisk()
{
    CPrivateProfile fresh;
    fresh.SetPath(g_path);
    return ReadAll(fresh);
}
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    // Every input rewrites the file a few hundred times: on a disk each
    // replacement waits for the write-back, in memory it does not.
    const QString base = ::access("/dev/shm", W_OK) == 0 ? QStringLiteral("/dev/shm") : QDir::tempPath();
    g_directory = new QTemporaryDir(base + "/kemvar-ini-fuzz-XXXXXX");
    FUZZ_CHECK(g_directory->isValid(), "cannot create a temporary directory");
    g_path = g_directory->filePath("KemvarAgentApp.ini").toStdString();
    std::atexit([] { delete g_directory; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Lines the store does not change survive byte for byte.
    FUZZ_CHECK(CIniFile::Parse(bytes).Serialize() == bytes, "parsing and writing back changed the file");

    // Plain reads of every kind.
    WriteFile(g_path, data, size);
    {
        CPrivateProfile profile;
        profile.SetPath(g_path);
        for (const SettingKey& key : kKeys)
        {
            const std::string value = profile.ReadString(key.section, key.key, "default ");
            FUZZ_CHECK(value.size() <= 3 * 1023, "a value longer than 1023 characters");
            profile.ReadInt(key.section, key.key, -7);
        }
    }

    // Writes: each value reads back as written, other keys keep theirs, and
    // writing the same value again leaves the file alone.
    {
        CPrivateProfile profile;
        profile.SetPath(g_path);
        std::size_t round = size;
        std::vector<std::string> expected = ReadAll(profile);
        for (std::size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i)
        {
            const SettingKey& key = kKeys[i];
            const std::string value = kValues[round++ % (sizeof kValues / sizeof kValues[0])];
            if (!profile.WriteString(key.section, key.key, value))
                continue;
            FUZZ_CHECK(profile.ReadString(key.section, key.key, "\x01unset") == value,
                       "a written value does not read back");
            expected[i] = value;
            const std::vector<std::string> now = ReadAll(profile);
            FUZZ_CHECK(SameValues(now, expected), "a write changed what another key reads");
            // A file without a mark is read as CP949 only while it is not valid
            // UTF-8. When a write replaces the only bytes that were not (a
            // corrupt line in a UTF-8 file), the next start reads the file as
            // the UTF-8 it is; only what no encoding changes must agree then.
            const bool reencoded = DetectTextEncoding(ReadFile(g_path)) != DetectTextEncoding(bytes);
            FUZZ_CHECK(SameValues(ReadAllFromDisk(), expected, reencoded),
                       "the file written reads differently from what was stored");
            expected = now;
            const std::string file = ReadFile(g_path);
            FUZZ_CHECK(profile.WriteString(key.section, key.key, value), "writing the same value again failed");
            FUZZ_CHECK(ReadFile(g_path) == file, "writing the same value again changed the file");
        }
        profile.ReadWriteInt("startService", "reconnect", 60);
        profile.WriteInt("RobotMqttService", "port", -1);
        FUZZ_CHECK(profile.ReadInt("RobotMqttService", "port", 5) == -1, "an integer does not read back");
    }

    // The agent's lookup over the original file: 99 read-and-write-back calls.
    WriteFile(g_path, data, size);
    {
        CPrivateProfile profile;
        profile.SetPath(g_path);
        CProfileHost host(profile);
        CKemvarAgent agent(&host);
        const std::string poi = agent.PosToPoi("진료실01");
        FUZZ_CHECK(poi.size() <= 3 * 1023, "a point of interest longer than a value");
        agent.PosToPoi("");
        agent.Shutdown();
    }
    return 0;
}
