#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/KemvarAgent.h"
#include "core/KemvarAgentCallback.h"
#include "core/PrivateProfile.h"
#include "core/TextEncoding.h"

namespace
{
// Permission checks as an ordinary user even when the tests run as root:
// dropping the file-system uid also drops root's right to ignore file modes.
class CUnprivilegedFiles
{
public:
    CUnprivilegedFiles()
        : m_active(::geteuid() == 0)
    {
        if (m_active)
            ::setfsuid(kNobody);
    }
    ~CUnprivilegedFiles()
    {
        if (m_active)
            ::setfsuid(0);
    }
    CUnprivilegedFiles(const CUnprivilegedFiles&) = delete;
    CUnprivilegedFiles& operator=(const CUnprivilegedFiles&) = delete;

private:
    static constexpr uid_t kNobody = 65534;
    bool m_active;
};

// A file as Windows writes it: the encoding's mark, every line ended by CR LF.
std::string WindowsFile(TextEncoding encoding, const std::vector<std::string>& lines)
{
    std::string bytes(ByteOrderMark(encoding));
    for (const std::string& line : lines)
        bytes += EncodeText(line + "\r\n", encoding);
    return bytes;
}

const char* EncodingName(TextEncoding encoding)
{
    switch (encoding)
    {
    case TextEncoding::Utf16Le:
        return "UTF-16LE";
    case TextEncoding::Utf16Be:
        return "UTF-16BE";
    case TextEncoding::Utf8Bom:
        return "UTF-8 with mark";
    case TextEncoding::Utf8:
        return "UTF-8";
    case TextEncoding::Cp949:
        return "CP949";
    }
    return "?";
}

class PrivateProfileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Open to the unprivileged checks below.
        ::chmod(dir.path().toLocal8Bit().constData(), 0755);
        profile.SetPath(path);
    }

    std::string PathIn(const std::string& name) const { return dir.path().toStdString() + "/" + name; }

    static void WriteBytes(const std::string& file, const std::string& bytes)
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    static std::string ReadBytes(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static struct stat StatOf(const std::string& file)
    {
        struct stat status = {};
        ::stat(file.c_str(), &status);
        return status;
    }

    static void SetModified(const std::string& file, timespec when)
    {
        const timespec times[2] = {when, when};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }

    // Names in `directory` other than the settings file: leftovers of a replacement.
    static std::vector<std::string> OtherEntries(const std::string& directory, const std::string& keep)
    {
        std::vector<std::string> names;
        for (const QString& name : QDir(QString::fromStdString(directory))
                                       .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            if (name.toStdString() != keep)
                names.push_back(name.toStdString());
        return names;
    }

    QTemporaryDir dir;
    const std::string path = PathIn("KemvarAgentApp.ini");
    CPrivateProfile profile;
};

// Whether every element of `part` occurs in `whole`, each once and in the same order.
bool IsOrderedSubset(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    auto next = whole.begin();
    for (const std::string& element : part)
    {
        next = std::find(next, whole.end(), element);
        if (next == whole.end())
            return false;
        ++next;
    }
    return true;
}

const TextEncoding kFileEncodings[] = {TextEncoding::Utf16Le, TextEncoding::Utf8Bom, TextEncoding::Utf8,
                                       TextEncoding::Cp949, TextEncoding::Utf16Be};
}

// Each row starts from a file written the way Windows writes it, makes one read
// the way the agent does (read, then write back what was read) and checks the
// value and every byte of the file afterwards, in every encoding.
TEST_F(PrivateProfileTest, ReadWriteBackFollowsTheWindowsFormatInEveryEncoding)
{
    const std::string longValue(1100, 'x');
    const std::string cutValue(1023, 'x');
    struct Case
    {
        const char* reason;
        std::vector<std::string> before;
        std::string section;
        std::string key;
        bool integer;
        std::string defaultValue; // the integer's default as text for integer rows
        std::string expected;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"empty string value is returned and kept, not the default",
         {"[HwnHttpService]", "compId="}, "HwnHttpService", "compId", false, "727", "",
         {"[HwnHttpService]", "compId="}},
        {"empty integer value gives the default, which is written",
         {"[RobotMqttService]", "port="}, "RobotMqttService", "port", true, "1883", "1883",
         {"[RobotMqttService]", "port=1883"}},
        {"double quotes are removed and not written back",
         {"[HwnHttpService]", "compPw=\"7 27\""}, "HwnHttpService", "compPw", false, "727", "7 27",
         {"[HwnHttpService]", "compPw=7 27"}},
        {"single quotes are removed too",
         {"[HwnHttpService]", "compPw='abc'"}, "HwnHttpService", "compPw", false, "727", "abc",
         {"[HwnHttpService]", "compPw=abc"}},
        {"a value quoted twice keeps its outer quotes",
         {"[pos-to-poi]", "pos05=\"\"A1;dock\"\""}, "pos-to-poi", "pos05", false, "", "\"A1;dock\"",
         {"[pos-to-poi]", "pos05=\"\"A1;dock\"\""}},
        {"quotes that do not match stay",
         {"[HwnHttpService]", "compPw=\"abc'"}, "HwnHttpService", "compPw", false, "727", "\"abc'",
         {"[HwnHttpService]", "compPw=\"abc'"}},
        {"an integer key holding no number reads as 0 and is rewritten as 0",
         {"[RobotMqttService]", "port=abc"}, "RobotMqttService", "port", true, "1883", "0",
         {"[RobotMqttService]", "port=0"}},
        {"blanks around = are dropped on read and on rewrite",
         {"[RobotMqttService]", "port = 1883"}, "RobotMqttService", "port", true, "55", "1883",
         {"[RobotMqttService]", "port=1883"}},
        {"an integer stops at the first non-digit and keeps its sign",
         {"[startService]", "reconnect=-45 seconds"}, "startService", "reconnect", true, "60", "-45",
         {"[startService]", "reconnect=-45"}},
        {"an integer too large wraps as on Windows",
         {"[startService]", "reconnect=+4294967297"}, "startService", "reconnect", true, "60", "1",
         {"[startService]", "reconnect=1"}},
        {"section and key match in any case and the key keeps its spelling",
         {"[hwntcpservice]", "PORT=7000"}, "HwnTcpService", "port", true, "55555", "7000",
         {"[hwntcpservice]", "PORT=7000"}},
        {"a new key goes after the last line of its section, before the blank line",
         {"[HwnTcpService]", "ip=10.0.0.2", "", "[RobotMqttService]", "ip=10.0.0.3"}, "HwnTcpService", "port",
         true, "55555", "55555",
         {"[HwnTcpService]", "ip=10.0.0.2", "port=55555", "", "[RobotMqttService]", "ip=10.0.0.3"}},
        {"a new section goes at the end of the file, with no blank line added",
         {"[HwnTcpService]", "ip=10.0.0.2", ""}, "startService", "reconnect", true, "60", "60",
         {"[HwnTcpService]", "ip=10.0.0.2", "", "[startService]", "reconnect=60"}},
        {"a value longer than 1023 characters is cut and written back cut",
         {"[HwnHttpService]", "host=" + longValue}, "HwnHttpService", "host", false, "", cutValue,
         {"[HwnHttpService]", "host=" + cutValue}},
        {"a Korean value reads as it is and the file stays unchanged",
         {"[pos-to-poi]", "pos01=진료실1;치료의자A"}, "pos-to-poi", "pos01", false, "", "진료실1;치료의자A",
         {"[pos-to-poi]", "pos01=진료실1;치료의자A"}},
        {"a new Korean value is written in the file's own encoding",
         {"[pos-to-poi]", "pos01=진료실1;A"}, "pos-to-poi", "pos02", false, "치료실;B", "치료실;B",
         {"[pos-to-poi]", "pos01=진료실1;A", "pos02=치료실;B"}},
        {"broken lines are kept and hide no key",
         {"[HwnTcpService]", "[", "garbage without equals", "=orphan", "outerIp=10.0.0.1", "[x"},
         "HwnTcpService", "outerIp", false, "127.0.0.1", "10.0.0.1",
         {"[HwnTcpService]", "[", "garbage without equals", "=orphan", "outerIp=10.0.0.1", "[x"}},
        {"the first of two equal keys counts",
         {"[HwnTcpService]", "ip=1.1.1.1", "ip=2.2.2.2"}, "HwnTcpService", "ip", false, "127.0.0.1", "1.1.1.1",
         {"[HwnTcpService]", "ip=1.1.1.1", "ip=2.2.2.2"}},
        {"a key above every section belongs to none",
         {"ip=9.9.9.9", "[HwnTcpService]"}, "HwnTcpService", "ip", false, "127.0.0.1", "127.0.0.1",
         {"ip=9.9.9.9", "[HwnTcpService]", "ip=127.0.0.1"}},
        {"comments and indentation stay as they are",
         {"; robot broker", "[RobotMqttService]", "  ; local", "  ip = 10.1.1.1  ", ""}, "RobotMqttService",
         "reconnect-sec", true, "60", "60",
         {"; robot broker", "[RobotMqttService]", "  ; local", "  ip = 10.1.1.1  ", "reconnect-sec=60", ""}},
    };

    for (const TextEncoding encoding : kFileEncodings)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(EncodingName(encoding)) + ": " + c.reason);
            WriteBytes(path, WindowsFile(encoding, c.before));
            CPrivateProfile fresh;
            fresh.SetPath(path);
            const std::string result =
                c.integer ? std::to_string(fresh.ReadWriteInt(c.section, c.key, std::stoi(c.defaultValue)))
                          : fresh.ReadWriteString(c.section, c.key, c.defaultValue);
            EXPECT_EQ(result, c.expected);
            EXPECT_EQ(ReadBytes(path), WindowsFile(encoding, c.after));
        }
    }
}

TEST_F(PrivateProfileTest, FirstWriteCreatesUtf16FileWithSectionsAndKeysInWriteOrder)
{
    EXPECT_EQ(profile.ReadWriteString("HwnTcpService", "ip", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ReadBytes(path).substr(0, 2), "\xFF\xFE");
    profile.ReadWriteInt("HwnTcpService", "port", 55555);
    profile.ReadWriteString("HwnHttpService", "compId", "727");
    profile.ReadWriteString("HwnTcpService", "outerIp", "127.0.0.1");
    profile.ReadWriteString("RobotMqttService", "ip", "127.0.0.1");
    profile.ReadWriteString("HwnHttpService", "platformId", "한글");

    EXPECT_EQ(ReadBytes(path), WindowsFile(TextEncoding::Utf16Le, {"[HwnTcpService]", "ip=127.0.0.1", "port=55555",
                                                                   "outerIp=127.0.0.1", "[HwnHttpService]",
                                                                   "compId=727", "platformId=한글",
                                                                   "[RobotMqttService]", "ip=127.0.0.1"}));
}

// A first start of the agent over a real settings file: every key it reads is
// written back with its default, section by section in the order of reading.
// Services that do not read their keys yet leave their sections out; the
// order of what is there must hold either way.
TEST_F(PrivateProfileTest, AgentFirstStartWritesEveryKeyItReadsInOrder)
{
    class CProfileHost final : public CKemvarAgentCallback
    {
    public:
        explicit CProfileHost(CProfile& profile)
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
        CProfile& m_profile;
    };

    std::vector<std::pair<std::string, std::vector<std::string>>> known = {
        {"HwnTcpService",
         {"ip", "port", "outerIp", "outerPort", "maxConnections", "allow-from", "ip6", "keepalive-sec"}},
        {"HwnHttpService", {"host", "compId", "compPw", "yykId", "platformId"}},
        {"RobotMqttService",
         {"ip", "port", "reconnect-sec", "client-id", "topic-prefix", "tls", "ca-file", "cert-file", "key-file",
          "verify-host", "username", "password", "hold-sec", "hold-max"}},
        {"Journal", {"enabled", "retention-days", "max-mb"}},
        {"startService", {"reconnect"}},
        {"pos-to-poi", {}},
    };
    char posKey[8];
    for (int n = 1; n <= 99; ++n)
    {
        std::snprintf(posKey, sizeof posKey, "pos%02d", n);
        known.back().second.push_back(posKey);
    }

    {
        CProfileHost host(profile);
        CKemvarAgent agent(&host);
        agent.Initialize(path + ".journal.sqlite");
        EXPECT_EQ(agent.PosToPoi("P1"), "P1");
        agent.Shutdown();
    }

    const std::string bytes = ReadBytes(path);
    ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::vector<std::string> lines;
    const std::string text = DecodeText(std::string_view(bytes).substr(2), TextEncoding::Utf16Le);
    for (std::size_t start = 0; start < text.size();)
    {
        const std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }

    std::vector<std::string> sectionNames;
    std::vector<std::vector<std::string>> sectionKeys;
    for (const std::string& line : lines)
    {
        SCOPED_TRACE(line);
        ASSERT_FALSE(line.empty());
        if (line.front() == '[')
        {
            sectionNames.push_back(line.substr(1, line.size() - 2));
            sectionKeys.emplace_back();
            continue;
        }
        ASSERT_FALSE(sectionNames.empty()) << "a key above every section";
        if (sectionNames.back() == "pos-to-poi")
        {
            EXPECT_EQ(line.back(), '=') << "mappings start empty";
        }
        sectionKeys.back().push_back(line.substr(0, line.find('=')));
    }

    // Sections and keys may be missing while a service does not read them
    // yet, but never out of order, repeated or unknown.
    std::vector<std::string> knownNames;
    for (const auto& section : known)
        knownNames.push_back(section.first);
    EXPECT_TRUE(IsOrderedSubset(sectionNames, knownNames))
        << "written: " << ::testing::PrintToString(sectionNames) << "\nknown: " << ::testing::PrintToString(knownNames);
    for (std::size_t i = 0; i < sectionNames.size(); ++i)
    {
        SCOPED_TRACE(sectionNames[i]);
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&](const auto& section) { return section.first == sectionNames[i]; });
        ASSERT_NE(found, known.end());
        EXPECT_TRUE(IsOrderedSubset(sectionKeys[i], found->second))
            << "written: " << ::testing::PrintToString(sectionKeys[i])
            << "\nknown (a new key goes into this list, in the order it is written): "
            << ::testing::PrintToString(found->second);
    }
    // The links' own sections come first, in the order they start in.
    ASSERT_GE(sectionNames.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sectionNames.begin(), sectionNames.begin() + 3),
              (std::vector<std::string>{"HwnTcpService", "HwnHttpService", "RobotMqttService"}));
    EXPECT_EQ(sectionNames.back(), "pos-to-poi");
    EXPECT_EQ(sectionKeys.back(), known.back().second) << "a lookup reads all 99 mappings";
}

TEST_F(PrivateProfileTest, CharacterOutsideCp949IsStoredAsQuestionMark)
{
    WriteBytes(path, WindowsFile(TextEncoding::Cp949, {"[pos-to-poi]", "pos01=한;A"}));
    EXPECT_TRUE(profile.WriteString("pos-to-poi", "pos01", "한\xE0\xB8\x81;B"));
    EXPECT_EQ(ReadBytes(path), WindowsFile(TextEncoding::Cp949, {"[pos-to-poi]", "pos01=한?;B"}));
    EXPECT_EQ(profile.ReadString("pos-to-poi", "pos01", ""), "한?;B");

    // Writing the same value again changes nothing on disk.
    const struct stat before = StatOf(path);
    EXPECT_TRUE(profile.WriteString("pos-to-poi", "pos01", "한\xE0\xB8\x81;B"));
    EXPECT_EQ(StatOf(path).st_ino, before.st_ino);
}

// What cannot be read as a settings file gives the defaults and says why.
TEST_F(PrivateProfileTest, AFileThatCannotBeReadSaysWhy)
{
    WriteBytes(path, WindowsFile(TextEncoding::Utf16Le, {"[HwnTcpService]", "port=7000"}));
    EXPECT_EQ(profile.ReadProblem(), "");
    ASSERT_EQ(::truncate(path.c_str(), 17 << 20), 0); // sparse: a moment to make
    EXPECT_EQ(profile.ReadProblem(), "it is larger than 16 MiB");
    EXPECT_EQ(profile.ReadWriteInt("HwnTcpService", "port", 55555), 55555);
    EXPECT_EQ(StatOf(path).st_size, 17 << 20) << "and it is left as it is";

    ::unlink(path.c_str());
    EXPECT_EQ(profile.ReadProblem(), "") << "a missing file is created, not a problem";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(profile.ReadProblem(), "it is not a regular file");
    ::rmdir(path.c_str());
}

// A Latin-1 letter in a comment of a UTF-8 file: the file is still read and
// written as UTF-8, so a value rewritten keeps its Korean text.
TEST_F(PrivateProfileTest, AStrayByteInAUtf8FileKeepsItsKoreanValues)
{
    WriteBytes(path, "; Caf\xE9 menu\r\n[HwnHttpService]\r\ncompId = 회사코드 \r\n");
    EXPECT_EQ(profile.ReadWriteString("HwnHttpService", "compId", "727"), "회사코드");
    EXPECT_EQ(ReadBytes(path), "; Caf\xE9 menu\r\n[HwnHttpService]\r\ncompId=회사코드\r\n");
}

// Bytes of a value that are no text in the file's encoding read as U+FFFD.
// When the line is rewritten with that value (here for the blanks around
// "="), the bytes stay: the file is the operator's, and encoding U+FFFD would
// lose what they wrote for good.
TEST_F(PrivateProfileTest, BytesAValueCannotReadAsAreKeptWhenItIsWrittenBack)
{
    const auto utf16 = [](const std::string& text) { return EncodeText(text, TextEncoding::Utf16Le); };
    struct Case
    {
        const char* reason;
        std::string before;
        std::string expected;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"a Latin-1 letter in a UTF-8 file", "[HwnHttpService]\ncompId = Caf\xE9 727\n", "Caf\uFFFD 727",
         "[HwnHttpService]\ncompId=Caf\xE9 727\n"},
        {"quoted, in a UTF-8 file", "[HwnHttpService]\ncompId = \"\xE9 7\"\n", "\uFFFD 7",
         "[HwnHttpService]\ncompId=\xE9 7\n"},
        {"a byte CP949 has no character for",
         EncodeText("; 설정\r\n[HwnHttpService]\r\ncompId = 회사", TextEncoding::Cp949) + "\xFF\r\n", "회사\uFFFD",
         EncodeText("; 설정\r\n[HwnHttpService]\r\ncompId=회사", TextEncoding::Cp949) + "\xFF\r\n"},
        {"half a surrogate pair in a UTF-16 file",
         "\xFF\xFE" + utf16("[HwnHttpService]\r\ncompId = A") + std::string("\x00\xD8", 2) + utf16("\r\n"),
         "A\uFFFD",
         "\xFF\xFE" + utf16("[HwnHttpService]\r\ncompId=A") + std::string("\x00\xD8", 2) + utf16("\r\n")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        WriteBytes(path, c.before);
        CPrivateProfile fresh;
        fresh.SetPath(path);
        EXPECT_EQ(fresh.ReadWriteString("HwnHttpService", "compId", "727"), c.expected);
        EXPECT_EQ(ReadBytes(path), c.after);
        EXPECT_EQ(fresh.ReadWriteString("HwnHttpService", "compId", "727"), c.expected);
        EXPECT_EQ(ReadBytes(path), c.after);
    }
}

TEST_F(PrivateProfileTest, UnwritablePlacesFailSilentlyAndKeepTheFile)
{
    struct Case
    {
        const char* reason;
        std::string directory;
        mode_t directoryMode;
        const std::string* content; // nullptr: no file
        mode_t fileMode;
        std::string expected;
        bool privileged = false; // as the test's own user (root included), else as an unprivileged one
    };
    const std::string stored = WindowsFile(TextEncoding::Utf16Le, {"[HwnTcpService]", "ip=10.9.9.9"});
    const Case cases[] = {
        {"directory missing", PathIn("missing"), 0, nullptr, 0, "127.0.0.1"},
        {"read-only directory, no file", PathIn("ro-empty"), 0555, nullptr, 0, "127.0.0.1"},
        {"read-only directory, readable file", PathIn("ro-file"), 0555, &stored, 0644, "10.9.9.9"},
        {"read-only file in a writable directory", PathIn("rw-ro"), 0777, &stored, 0444, "10.9.9.9"},
        {"a read-only file binds root too", PathIn("rw-ro-root"), 0777, &stored, 0444, "10.9.9.9", true},
        {"a file that cannot be read is not replaced", PathIn("rw-hidden"), 0777, &stored, 0222, "127.0.0.1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const std::string file = c.directory + "/KemvarAgentApp.ini";
        if (c.directoryMode != 0)
        {
            ::mkdir(c.directory.c_str(), 0755);
            if (c.content)
            {
                WriteBytes(file, *c.content);
                ::chmod(file.c_str(), c.fileMode);
            }
            ::chmod(c.directory.c_str(), c.directoryMode);
        }
        CPrivateProfile store;
        store.SetPath(file);
        {
            std::optional<CUnprivilegedFiles> unprivileged;
            if (!c.privileged)
                unprivileged.emplace();
            EXPECT_EQ(store.ReadWriteString("HwnTcpService", "ip", "127.0.0.1"), c.expected);
            EXPECT_FALSE(store.WriteString("HwnTcpService", "port", "1"));
            EXPECT_EQ(store.ReadWriteInt("HwnTcpService", "port", 55555), 55555);
        }
        if (c.content)
        {
            EXPECT_EQ(StatOf(file).st_mode & 07777, c.fileMode);
            ::chmod(file.c_str(), 0644);
            EXPECT_EQ(ReadBytes(file), *c.content);
        }
        else
        {
            EXPECT_NE(::access(file.c_str(), F_OK), 0);
        }
        if (c.directoryMode != 0)
        {
            EXPECT_EQ(OtherEntries(c.directory, "KemvarAgentApp.ini"), std::vector<std::string>{});
            ::chmod(c.directory.c_str(), 0755);
        }
    }
}

// A save that fails after start (here the file-size limit stands in for a
// disk that filled up) keeps the file as it was and is said once, with the
// system's reason, however often the agent tries again; the first save that
// works afterwards is said too.
TEST_F(PrivateProfileTest, ASaveThatFailsIsSaidOnceAndSoIsItsRecovery)
{
    const std::string before = WindowsFile(TextEncoding::Utf16Le, {"[HwnTcpService]", "ip=10.9.9.9"});
    WriteBytes(path, before);
    CPrivateProfile store;
    store.SetPath(path);
    EXPECT_EQ(store.SaveProblemAtStart(), "");
    std::vector<std::string> said;
    store.SetSaveProblemHook([&said](const std::string& problem) { said.push_back(problem); });

    bool first = true;
    bool again = true;
    int maxConnections = 0;
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previousAction;
        ::sigaction(SIGXFSZ, &ignore, &previousAction);
        struct rlimit previousLimit;
        ::getrlimit(RLIMIT_FSIZE, &previousLimit);
        struct rlimit limit = previousLimit;
        limit.rlim_cur = before.size();
        ::setrlimit(RLIMIT_FSIZE, &limit);
        first = store.WriteString("HwnTcpService", "port", "1");
        again = store.WriteString("HwnTcpService", "port", "1");
        maxConnections = store.ReadWriteInt("HwnTcpService", "maxConnections", 64);
        ::setrlimit(RLIMIT_FSIZE, &previousLimit);
        ::sigaction(SIGXFSZ, &previousAction, nullptr);
    }
    EXPECT_FALSE(first);
    EXPECT_FALSE(again);
    EXPECT_EQ(maxConnections, 64) << "a read still gives the default";
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(OtherEntries(dir.path().toStdString(), "KemvarAgentApp.ini"), std::vector<std::string>{});
    EXPECT_EQ(said, std::vector<std::string>{"cannot write it: " + std::string(std::strerror(EFBIG))});

    EXPECT_TRUE(store.WriteString("HwnTcpService", "port", "1"));
    EXPECT_TRUE(store.WriteString("HwnTcpService", "outerIp", "10.0.0.8"));
    EXPECT_EQ(said, (std::vector<std::string>{"cannot write it: " + std::string(std::strerror(EFBIG)), ""}));
    EXPECT_EQ(store.ReadString("HwnTcpService", "port", ""), "1");
}

// An operator's edit is seen at the next read, even when it keeps the size.
TEST_F(PrivateProfileTest, ExternalEditIsSeenAtTheNextRead)
{
    struct Case
    {
        const char* reason;
        std::function<void(const std::string& file, const std::string& bytes, const struct stat& old)> edit;
    };
    const Case cases[] = {
        {"rewritten in place, modification time one nanosecond later",
         [](const std::string& file, const std::string& bytes, const struct stat& old) {
             WriteBytes(file, bytes);
             timespec later = old.st_mtim;
             if (++later.tv_nsec == 1000000000)
             {
                 later.tv_nsec = 0;
                 ++later.tv_sec;
             }
             SetModified(file, later);
         }},
        {"replaced by an editor's rename, modification time kept",
         [](const std::string& file, const std::string& bytes, const struct stat& old) {
             WriteBytes(file + ".new", bytes);
             SetModified(file + ".new", old.st_mtim);
             ::rename((file + ".new").c_str(), file.c_str());
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        WriteBytes(path, WindowsFile(TextEncoding::Utf16Le, {"[RobotMqttService]", "port=1883"}));
        ASSERT_EQ(profile.ReadWriteInt("RobotMqttService", "port", 0), 1883);
        c.edit(path, WindowsFile(TextEncoding::Utf16Le, {"[RobotMqttService]", "port=1884"}), StatOf(path));
        EXPECT_EQ(profile.ReadWriteInt("RobotMqttService", "port", 0), 1884);
    }
}

TEST_F(PrivateProfileTest, AnEditLandingRightAfterOurWriteIsKept)
{
    // An operator's editor saves just as the agent's own write-back has
    // renamed its file into place. The agent must read the editor's file at
    // its next access, not take it for its own write and overwrite it.
    struct Case
    {
        const char* reason;
        std::function<void(const std::string& file, const std::string& bytes)> edit;
    };
    const Case cases[] = {
        {"saved in place", [](const std::string& file, const std::string& bytes) { WriteBytes(file, bytes); }},
        {"saved through a rename",
         [](const std::string& file, const std::string& bytes) {
             WriteBytes(file + ".new", bytes);
             ::rename((file + ".new").c_str(), file.c_str());
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        // A store that meets the file for the first time: one that knew it
        // would take this write for an edit and wait for it to settle.
        CPrivateProfile store;
        store.SetPath(path);
        WriteBytes(path, WindowsFile(TextEncoding::Utf16Le, {"[RobotMqttService]", "port=1883"}));
        ASSERT_EQ(store.ReadWriteInt("RobotMqttService", "port", 0), 1883);
        const std::string edited =
            WindowsFile(TextEncoding::Utf16Le, {"[RobotMqttService]", "port=1884", "reconnect-sec=5"});
        bool editDone = false;
        store.SetReplacedHook([&] {
            if (!editDone)
                c.edit(path, edited);
            editDone = true;
        });
        // A key the file lacks: written back, so the file is replaced.
        ASSERT_EQ(store.ReadWriteString("RobotMqttService", "ip", "127.0.0.1"), "127.0.0.1");
        EXPECT_EQ(ReadBytes(path), edited);

        EXPECT_EQ(store.ReadWriteInt("RobotMqttService", "port", 0), 1884);
        EXPECT_EQ(store.ReadWriteInt("RobotMqttService", "reconnect-sec", 60), 5);
    }
}

// An editor or a copy that saves in place empties the file, then writes it. A
// read in between finds no keys; had it put a file of its own in place, the
// editor's write would go into the replaced file and be lost. Once the file
// has been left alone a while, missing keys are written back as ever.
TEST_F(PrivateProfileTest, AnInPlaceSaveIsNotReplacedWhileItMayStillBeWritten)
{
    WriteBytes(path, WindowsFile(TextEncoding::Utf16Le, {"[HwnHttpService]", "compId=727", "[startService]",
                                                         "reconnect=60"}));
    ASSERT_EQ(profile.ReadWriteInt("startService", "reconnect", 45), 60);
    const std::string saved = WindowsFile(TextEncoding::Utf16Le, {"[HwnHttpService]", "compId=OPERATOR"});

    const int editor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(editor, 0);
    EXPECT_EQ(profile.ReadWriteInt("startService", "reconnect", 45), 45) << "an empty file reads as defaults";
    ASSERT_EQ(::write(editor, saved.data(), saved.size()), static_cast<ssize_t>(saved.size()));
    ::close(editor);
    EXPECT_EQ(ReadBytes(path), saved) << "the editor's save is the file at the path";

    EXPECT_EQ(profile.ReadWriteString("HwnHttpService", "compId", "727"), "OPERATOR");
    EXPECT_EQ(profile.ReadWriteInt("startService", "reconnect", 45), 45);
    EXPECT_EQ(ReadBytes(path), saved) << "nothing is written back while the edit is recent";

    // Left alone long enough (its time set back instead of waited for).
    SetModified(path, timespec{StatOf(path).st_mtim.tv_sec - 10, 0});
    EXPECT_EQ(profile.ReadWriteInt("startService", "reconnect", 45), 45);
    EXPECT_EQ(ReadBytes(path), WindowsFile(TextEncoding::Utf16Le, {"[HwnHttpService]", "compId=OPERATOR",
                                                                   "[startService]", "reconnect=45"}));
}

TEST_F(PrivateProfileTest, WriteBackOfWhatTheFileHoldsLeavesItUntouched)
{
    // Line ends as an editor on this machine writes them: LF only.
    const std::string bytes = "[RobotMqttService]\nip=10.0.0.5\nport=1883\n[pos-to-poi]\npos01=A1;dock\n"
                              "pos02=\"B2;poi \"\npos03=' C3;x'\n";
    WriteBytes(path, bytes);
    const timespec past = {978307200, 123456789};
    SetModified(path, past);
    const struct stat before = StatOf(path);

    EXPECT_EQ(profile.ReadWriteString("RobotMqttService", "ip", "127.0.0.1"), "10.0.0.5");
    EXPECT_EQ(profile.ReadWriteInt("RobotMqttService", "port", 0), 1883);
    EXPECT_EQ(profile.ReadWriteString("pos-to-poi", "pos01", ""), "A1;dock");
    EXPECT_TRUE(profile.WriteString("pos-to-poi", "POS01", "A1;dock"));
    // Quotes keep blanks that are part of the value: written back without
    // them, the value would read differently next time.
    EXPECT_EQ(profile.ReadWriteString("pos-to-poi", "pos02", ""), "B2;poi ");
    EXPECT_EQ(profile.ReadWriteString("pos-to-poi", "pos03", ""), " C3;x");

    const struct stat after = StatOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, past.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, past.tv_nsec);
    EXPECT_EQ(ReadBytes(path), bytes);
}

// Windows reads lines ended by CR LF, LF or a lone CR. Lines the store does
// not touch keep their ends, a rewritten line keeps its own, and new lines end
// like the file's first line (CR LF when the file has no line break yet), so an
// LF file edited on Linux does not collect CR LF lines.
TEST_F(PrivateProfileTest, AnyLineEndReadsAndNewLinesEndLikeTheFile)
{
    for (const std::string end : {"\r\n", "\n", "\r"})
    {
        SCOPED_TRACE(end == "\r\n" ? "CR LF" : end == "\n" ? "LF" : "CR");
        const std::string before = "[HwnTcpService]" + end + "ip=10.0.0.7" + end + "port=1234";
        WriteBytes(path, before);
        CPrivateProfile store;
        store.SetPath(path);
        EXPECT_EQ(store.ReadWriteString("HwnTcpService", "ip", ""), "10.0.0.7");
        EXPECT_EQ(store.ReadWriteInt("HwnTcpService", "port", 0), 1234);
        EXPECT_EQ(ReadBytes(path), before);
        EXPECT_TRUE(store.WriteString("HwnTcpService", "outerIp", "10.0.0.8"));
        EXPECT_TRUE(store.WriteString("HwnTcpService", "ip", "10.0.0.9"));
        EXPECT_TRUE(store.WriteString("Journal", "enabled", "1"));
        EXPECT_EQ(ReadBytes(path), "[HwnTcpService]" + end + "ip=10.0.0.9" + end + "port=1234" + end +
                                       "outerIp=10.0.0.8" + end + "[Journal]" + end + "enabled=1" + end);
    }
    WriteBytes(path, "[HwnTcpService]");
    CPrivateProfile store;
    store.SetPath(path);
    EXPECT_TRUE(store.WriteString("HwnTcpService", "ip", "10.0.0.7"));
    EXPECT_EQ(ReadBytes(path), "[HwnTcpService]\r\nip=10.0.0.7\r\n");
}

TEST_F(PrivateProfileTest, ReplacementIsAtomicAndKeepsTheFileMode)
{
    WriteBytes(path, WindowsFile(TextEncoding::Utf16Le, {"[RobotMqttService]", "port=1883"}));
    ::chmod(path.c_str(), 0640);
    const struct stat before = StatOf(path);

    EXPECT_TRUE(profile.WriteInt("RobotMqttService", "port", 1884));

    const struct stat after = StatOf(path);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadBytes(path), WindowsFile(TextEncoding::Utf16Le, {"[RobotMqttService]", "port=1884"}));
    EXPECT_EQ(OtherEntries(dir.path().toStdString(), "KemvarAgentApp.ini"), std::vector<std::string>{});
}

TEST_F(PrivateProfileTest, SymbolicLinkKeepsPointingAtTheUpdatedFile)
{
    ::mkdir(PathIn("real").c_str(), 0755);
    const std::string target = PathIn("real/settings.ini");
    WriteBytes(target, WindowsFile(TextEncoding::Utf16Le, {"[startService]", "reconnect=60"}));
    ::symlink(target.c_str(), path.c_str());

    EXPECT_TRUE(profile.WriteInt("startService", "reconnect", 90));

    struct stat link;
    ASSERT_EQ(::lstat(path.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(ReadBytes(target), WindowsFile(TextEncoding::Utf16Le, {"[startService]", "reconnect=90"}));

    // A link to a file not made yet, through a relative link: the file is
    // made where the links lead, and the links stay.
    const std::string second = PathIn("second.ini");
    ::symlink("real/later.ini", PathIn("hop.ini").c_str());
    ::symlink("hop.ini", second.c_str());
    CPrivateProfile store;
    store.SetPath(second);
    EXPECT_EQ(store.ReadWriteInt("startService", "reconnect", 60), 60);
    EXPECT_EQ(ReadBytes(PathIn("real/later.ini")),
              WindowsFile(TextEncoding::Utf16Le, {"[startService]", "reconnect=60"}));
    ASSERT_EQ(::lstat(second.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));

    // A loop of links is no file: nothing is written, and the reason is there to say.
    const std::string looped = PathIn("loop.ini");
    ::symlink("loop.ini", looped.c_str());
    store.SetPath(looped);
    EXPECT_FALSE(store.WriteInt("startService", "reconnect", 90));
    EXPECT_EQ(store.ReadProblem(), std::strerror(ELOOP));
}

TEST_F(PrivateProfileTest, ValuesThatWouldBreakTheFileAreRefused)
{
    WriteBytes(path, WindowsFile(TextEncoding::Utf16Le, {"[s]", "k=1"}));
    EXPECT_FALSE(profile.WriteString("s", "k", "1\r\n[evil]"));
    EXPECT_FALSE(profile.WriteString("s", "a=b", "1"));
    EXPECT_FALSE(profile.WriteString("s", "[x]", "1"));
    EXPECT_FALSE(profile.WriteString(" ", "k", "1"));
    EXPECT_EQ(ReadBytes(path), WindowsFile(TextEncoding::Utf16Le, {"[s]", "k=1"}));
}
