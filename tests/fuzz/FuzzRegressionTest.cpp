// Inputs the fuzz targets found faults with, kept as ordinary tests so both
// builds check them on every run.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <QTemporaryDir>

#include "core/PrivateProfile.h"
#include "core/TextEncoding.h"

namespace
{
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
}

// A UTF-16 file cut after half a code unit: a key appended after it must stay
// on a code-unit boundary, or the file reads back as one long broken line.
TEST(IniFuzzRegression, AppendingAfterHalfAUtf16UnitKeepsTheFileReadable)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const std::string path = directory.filePath("KemvarAgentApp.ini").toStdString();
    for (const TextEncoding encoding : {TextEncoding::Utf16Le, TextEncoding::Utf16Be})
    {
        SCOPED_TRACE(encoding == TextEncoding::Utf16Le ? "UTF-16LE" : "UTF-16BE");
        WriteBytes(path, std::string(ByteOrderMark(encoding)) +
                             EncodeText("[startService]\r\nreconnect=45", encoding) + "\x0d");
        {
            CPrivateProfile profile;
            profile.SetPath(path);
            ASSERT_TRUE(profile.WriteString("HwnTcpService", "port", "55555"));
            ASSERT_TRUE(profile.WriteString("startService", "next", "1"));
        }
        EXPECT_EQ(ReadBytes(path).size() % 2, 0u);
        CPrivateProfile fresh;
        fresh.SetPath(path);
        EXPECT_EQ(fresh.ReadString("HwnTcpService", "port", "missing"), "55555");
        EXPECT_EQ(fresh.ReadString("startService", "next", "missing"), "1");
        EXPECT_EQ(fresh.ReadString("startService", "reconnect", "missing"), "45");
    }
}

// glibc's CP949 converter steps over some byte pairs it refuses (A2 E8) and
// stops before others; decoding must neither run past the end of the bytes nor
// swallow the characters after a refused pair, which reads as one U+FFFD.
TEST(IniFuzzRegression, RefusedCp949PairsDecodeAsReplacementsAndNothingIsLost)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case
    {
        const char* reason;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"refused pair at the end", "a\xA2\xE8", "a" + replacement},
        {"refused pair before ASCII", "\xA2\xE8" "AB", replacement + "AB"},
        {"refused pair before Korean", "\xA2\xE8\xC7\xD1", replacement + "한"},
        {"user-defined pair before ASCII", "\xC9\xA1" "AB", replacement + "AB"},
        {"lead byte before a byte that is no trail", "\xC7" "\x30" "A", replacement + "0A"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(DecodeText(c.bytes, TextEncoding::Cp949), c.text);
    }

    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const std::string path = directory.filePath("KemvarAgentApp.ini").toStdString();
    WriteBytes(path, "[HwnHttpS\x9B\x8D\x89\x96\x9C\x9A\xA2\xE8\r\nhost=x\r\n[startService]\r\nreconnect=45\r\n");
    CPrivateProfile profile;
    profile.SetPath(path);
    EXPECT_EQ(profile.ReadInt("startService", "reconnect", 60), 45);
}
