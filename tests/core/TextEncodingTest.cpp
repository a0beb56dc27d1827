/*
 * Table-driven checks of the text codec: detecting an encoding from bytes, encoding and decoding,
 * reading wire text, and cutting text by UTF-16 units. Each case carries a reason that
 * SCOPED_TRACE adds to any failure. Byte strings with embedded NULs are built with an explicit
 * length, because a bare literal would stop at the first NUL.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/TextEncoding.h"

// A byte-order mark decides first. Without one, the encoding with fewer malformed sequences wins,
// and a tie goes to CP949.
TEST(TextEncoding, DetectsByMarkThenByWhichEncodingFindsLessMalformed)
{
    struct Case
    {
        const char* reason;
        std::string bytes;
        TextEncoding expected;
    };
    const Case cases[] = {
        {"FF FE is UTF-16LE", std::string("\xFF\xFE[\0", 4), TextEncoding::Utf16Le},
        {"FE FF is UTF-16BE", std::string("\xFE\xFF\0[", 4), TextEncoding::Utf16Be},
        {"EF BB BF is UTF-8 with a mark", "\xEF\xBB\xBF[s]", TextEncoding::Utf8Bom},
        {"an empty file is UTF-8", "", TextEncoding::Utf8},
        {"plain ASCII is UTF-8", "[s]\r\nk=v\r\n", TextEncoding::Utf8},
        {"Korean in UTF-8", "k=\xED\x95\x9C\xEA\xB8\x80\r\n", TextEncoding::Utf8},
        {"Korean in CP949 is not UTF-8", "k=\xC7\xD1\xB1\xDB\r\n", TextEncoding::Cp949},
        {"a CP949 pair that starts like UTF-8 but is cut", "k=\xED\x95", TextEncoding::Cp949},
        {"an encoded surrogate is not UTF-8", "k=\xED\xA0\x80", TextEncoding::Cp949},
        {"an overlong form is not UTF-8", "k=\xC0\xAF", TextEncoding::Cp949},
        {"Korean in UTF-8 beside a stray Latin-1 byte is still UTF-8",
         "; Caf\xE9 menu\r\nk=\xED\x9A\x8C\xEC\x82\xAC\xEC\xBD\x94\xEB\x93\x9C\r\n", TextEncoding::Utf8},
        {"a lone stray byte is as malformed either way: CP949", "k=\xE9\r\n", TextEncoding::Cp949},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(DetectTextEncoding(c.bytes), c.expected);
    }
}

TEST(TextEncoding, EncodesKoreanAndMarksWhatItCannotHold)
{
    struct Case
    {
        const char* reason;
        TextEncoding encoding;
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"Korean in UTF-16LE", TextEncoding::Utf16Le, "한a", std::string("\x5C\xD5" "a\0", 4)},
        {"Korean in UTF-16BE", TextEncoding::Utf16Be, "한a", std::string("\xD5\x5C\0a", 4)},
        {"Korean in CP949", TextEncoding::Cp949, "한글", "\xC7\xD1\xB1\xDB"},
        {"Thai has no place in CP949", TextEncoding::Cp949, "한\xE0\xB8\x81!", "\xC7\xD1?!"},
        {"a character beyond the BMP takes a surrogate pair", TextEncoding::Utf16Le, "\xF0\x9F\x98\x80",
         std::string("\x3D\xD8\x00\xDE", 4)},
        {"malformed UTF-8 becomes one ? in UTF-16", TextEncoding::Utf16Le, "a\xE2\x82z", std::string("a\0?\0z\0", 6)},
        {"malformed UTF-8 never reaches a UTF-8 file", TextEncoding::Utf8, "a\xFF" "b", "a?b"},
        {"malformed UTF-8 in CP949", TextEncoding::Cp949, "\x80" "b", "?b"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(EncodeText(c.text, c.encoding), c.bytes);
    }
}

TEST(TextEncoding, DecodesGarbageAsReplacementAndCarriesOn)
{
    // Each undecodable unit becomes this sequence, and decoding goes on with the next byte.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case
    {
        const char* reason;
        TextEncoding encoding;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"UTF-16LE pair", TextEncoding::Utf16Le, std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
        {"lone surrogate", TextEncoding::Utf16Le, std::string("\x00\xD8" "a\0", 4), replacement + "a"},
        {"odd trailing byte", TextEncoding::Utf16Le, std::string("a\0b", 3), "a" + replacement},
        {"CP949 Korean", TextEncoding::Cp949, "\xC7\xD1\xB1\xDB", "한글"},
        {"byte that starts nothing in CP949", TextEncoding::Cp949, "\xFF" "a\xC7\xD1", replacement + "a한"},
        {"CP949 lead byte cut at the end", TextEncoding::Cp949, "a\xC7", "a" + replacement},
        {"bad byte in a file marked UTF-8", TextEncoding::Utf8Bom, "a\xFF" "b", "a" + replacement + "b"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(DecodeText(c.bytes, c.encoding), c.text);
    }
}

TEST(TextEncoding, WireTextEndsAtNulLosesItsMarkAndIsAlwaysUtf8)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case
    {
        const char* reason;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"a NUL ends the text", std::string("{}\0tail", 7), "{}"},
        {"a leading byte-order mark goes", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
        {"one inside the text stays", "a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b"},
        {"bytes that are not UTF-8", "\xEF\xBB\xBF\xFFk", replacement + "k"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(DecodeWireText(c.bytes), c.text);
    }
}

TEST(TextEncoding, CutCountsUtf16UnitsAndNeverSplitsACharacter)
{
    // Each Korean syllable is one UTF-16 unit, so 3 units keep two syllables plus a.
    EXPECT_EQ(CutToUtf16Units("한글abc", 3), "한글a");
    EXPECT_EQ(CutToUtf16Units("ab\xF0\x9F\x98\x80", 3), "ab"); // the pair does not fit in one unit
    // The pair needs two units, so ab plus the pair fits exactly in 4.
    EXPECT_EQ(CutToUtf16Units("ab\xF0\x9F\x98\x80", 4), "ab\xF0\x9F\x98\x80");
    // A limit beyond the text's length returns the text whole.
    EXPECT_EQ(CutToUtf16Units("short", 1023), "short");
}
