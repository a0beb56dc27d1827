#include "core/TextEncoding.h"

#include <cerrno>

#include <iconv.h>

namespace
{
constexpr std::string_view kUtf16LeMark{"\xFF\xFE", 2};
constexpr std::string_view kUtf16BeMark{"\xFE\xFF", 2};
constexpr std::string_view kUtf8Mark{"\xEF\xBB\xBF", 3};

// The name glibc's iconv knows the Korean Windows code page (unified Hangul code) by.
const char* const kCp949Name = "CP949";
const char* const kUtf8Name = "UTF-8";

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char kUnmappableCharacter = '?';

// Reads one UTF-8 sequence at `pos`; returns its length, or 0 when the bytes
// there are not a well-formed sequence.
std::size_t NextCodePoint(std::string_view text, std::size_t pos, char32_t& codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    }
    else
    {
        return 0;
    }
    if (pos + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// How many bytes to skip over a malformed UTF-8 sequence: the lead byte and
// the continuation bytes that follow it, so one bad character gives one "?".
std::size_t MalformedLength(std::string_view text, std::size_t pos)
{
    std::size_t length = 1;
    while (pos + length < text.size() && length < 4 &&
           (static_cast<unsigned char>(text[pos + length]) & 0xC0) == 0x80)
        ++length;
    return length;
}

void AppendUtf8(std::string& out, char32_t codePoint)
{
    if (codePoint < 0x80)
    {
        out += static_cast<char>(codePoint);
    }
    else if (codePoint < 0x800)
    {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    else if (codePoint < 0x10000)
    {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

void AppendUtf16Unit(std::string& out, char16_t unit, bool bigEndian)
{
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian)
{
    const auto unitAt = [&](std::size_t i) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
    };
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
    {
        const char16_t unit = unitAt(i);
        if (IsHighSurrogate(unit) && i + 3 < bytes.size())
        {
            const char16_t next = unitAt(i + 2);
            if (IsLowSurrogate(next))
            {
                AppendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(next) - 0xDC00));
                i += 2;
                continue;
            }
        }
        AppendUtf8(out, IsHighSurrogate(unit) || IsLowSurrogate(unit) ? kReplacementCharacter : char32_t(unit));
    }
    if (i < bytes.size())
        AppendUtf8(out, kReplacementCharacter); // an odd trailing byte
    return out;
}

std::string EncodeUtf16(std::string_view text, bool bigEndian)
{
    std::string out;
    out.reserve(text.size() * 2);
    std::size_t pos = 0;
    while (pos < text.size())
    {
        char32_t codePoint;
        const std::size_t length = NextCodePoint(text, pos, codePoint);
        if (length == 0)
        {
            AppendUtf16Unit(out, kUnmappableCharacter, bigEndian);
            pos += MalformedLength(text, pos);
            continue;
        }
        if (codePoint >= 0x10000)
        {
            AppendUtf16Unit(out, static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)), bigEndian);
            AppendUtf16Unit(out, static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)), bigEndian);
        }
        else
        {
            AppendUtf16Unit(out, static_cast<char16_t>(codePoint), bigEndian);
        }
        pos += length;
    }
    return out;
}

// UTF-8 with every malformed sequence replaced, so a UTF-8 file never turns
// into one that reads as the legacy code page next time.
std::string SanitizeUtf8(std::string_view text)
{
    if (IsValidUtf8(text))
        return std::string(text);
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        char32_t codePoint;
        const std::size_t length = NextCodePoint(text, pos, codePoint);
        if (length == 0)
        {
            out += kUnmappableCharacter;
            pos += MalformedLength(text, pos);
            continue;
        }
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

// One iconv conversion handle, opened and closed in one place.
class CIconv
{
public:
    CIconv(const char* to, const char* from)
        : m_handle(iconv_open(to, from))
    {
    }
    ~CIconv()
    {
        if (IsOpen())
            iconv_close(m_handle);
    }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;

    bool IsOpen() const { return m_handle != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as it can; returns false and leaves `in` at the byte it
    // stopped on when that byte starts a sequence it cannot convert.
    bool Convert(std::string_view& in, std::string& out)
    {
        char buffer[1024];
        while (!in.empty())
        {
            char* inPtr = const_cast<char*>(in.data());
            std::size_t inLeft = in.size();
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t result = iconv(m_handle, &inPtr, &inLeft, &outPtr, &outLeft);
            const int error = errno;
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            in.remove_prefix(in.size() - inLeft);
            if (result != static_cast<std::size_t>(-1))
                continue;
            if (error == E2BIG)
                continue;
            iconv(m_handle, nullptr, nullptr, nullptr, nullptr); // back to the initial state
            return false;
        }
        return true;
    }

private:
    iconv_t m_handle;
};

std::string DecodeCp949(std::string_view bytes)
{
    std::string out;
    CIconv converter(kUtf8Name, kCp949Name);
    if (!converter.IsOpen())
    {
        // Without the converter only ASCII can be trusted.
        for (const char c : bytes)
        {
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
            else
                AppendUtf8(out, kReplacementCharacter);
        }
        return out;
    }
    // One character at a time, split by the code page's own byte ranges: a
    // lead byte and a trail byte are one character even when the code page
    // assigns none to the pair. glibc's converter steps over some pairs it
    // refuses (A2 E8, for one) but not over others, so where it stops after a
    // refusal cannot say where the next character starts.
    const auto isLead = [](unsigned char c) { return c >= 0x81 && c <= 0xFE; };
    const auto isTrail = [](unsigned char c) {
        return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0x81 && c <= 0xFE);
    };
    std::size_t pos = 0;
    while (pos < bytes.size())
    {
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        if (lead < 0x80)
        {
            out += bytes[pos++];
            continue;
        }
        const bool pair = isLead(lead) && pos + 1 < bytes.size() && isTrail(static_cast<unsigned char>(bytes[pos + 1]));
        const std::size_t length = pair ? 2 : 1;
        std::string_view character = bytes.substr(pos, length);
        std::string decoded;
        if (converter.Convert(character, decoded))
            out += decoded;
        else
            AppendUtf8(out, kReplacementCharacter);
        pos += length;
    }
    return out;
}

std::string EncodeCp949(std::string_view text)
{
    std::string out;
    CIconv converter(kCp949Name, kUtf8Name);
    std::size_t pos = 0;
    while (pos < text.size())
    {
        char32_t codePoint;
        const std::size_t length = NextCodePoint(text, pos, codePoint);
        if (length == 0)
        {
            out += kUnmappableCharacter;
            pos += MalformedLength(text, pos);
            continue;
        }
        if (codePoint < 0x80)
        {
            out += static_cast<char>(codePoint);
        }
        else
        {
            std::string_view character = text.substr(pos, length);
            if (!converter.IsOpen() || !converter.Convert(character, out))
                out += kUnmappableCharacter;
        }
        pos += length;
    }
    return out;
}
}

std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos)
{
    char32_t codePoint;
    return NextCodePoint(text, pos, codePoint);
}

std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text.size();
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

bool IsValidUtf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size())
    {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80)
        {
            ++pos;
            continue;
        }
        char32_t codePoint;
        const std::size_t length = NextCodePoint(bytes, pos, codePoint);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

namespace
{
std::size_t CountOf(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// How many characters of `bytes` a decode into `encoding` has to replace.
// U+FFFD in the decoded text that the bytes did not already hold is a
// replacement (CP949 has no U+FFFD of its own).
std::size_t MalformedCount(std::string_view bytes, TextEncoding encoding)
{
    std::string replacement;
    AppendUtf8(replacement, kReplacementCharacter);
    const std::size_t already = encoding == TextEncoding::Cp949 ? 0 : CountOf(bytes, replacement);
    return CountOf(DecodeText(bytes, encoding), replacement) - already;
}
} // namespace

TextEncoding DetectTextEncoding(std::string_view bytes)
{
    if (bytes.substr(0, kUtf16LeMark.size()) == kUtf16LeMark)
        return TextEncoding::Utf16Le;
    if (bytes.substr(0, kUtf16BeMark.size()) == kUtf16BeMark)
        return TextEncoding::Utf16Be;
    if (bytes.substr(0, kUtf8Mark.size()) == kUtf8Mark)
        return TextEncoding::Utf8Bom;
    if (IsValidUtf8(bytes))
        return TextEncoding::Utf8;
    // A stray byte (a Latin-1 letter in a comment) does not make a UTF-8 file
    // a CP949 one, whose Korean text would then be misread and, once written
    // back, lost: the file is read in whichever encoding finds fewer
    // malformed characters in it, and in CP949 on a tie.
    const bool fewerAsUtf8 = MalformedCount(bytes, TextEncoding::Utf8) < MalformedCount(bytes, TextEncoding::Cp949);
    return fewerAsUtf8 ? TextEncoding::Utf8 : TextEncoding::Cp949;
}

std::string_view ByteOrderMark(TextEncoding encoding)
{
    switch (encoding)
    {
    case TextEncoding::Utf16Le:
        return kUtf16LeMark;
    case TextEncoding::Utf16Be:
        return kUtf16BeMark;
    case TextEncoding::Utf8Bom:
        return kUtf8Mark;
    case TextEncoding::Utf8:
    case TextEncoding::Cp949:
        break;
    }
    return {};
}

std::size_t CodeUnitSize(TextEncoding encoding)
{
    return encoding == TextEncoding::Utf16Le || encoding == TextEncoding::Utf16Be ? 2 : 1;
}

std::string DecodeWireText(std::string_view bytes)
{
    bytes = bytes.substr(0, bytes.find('\0'));
    // Windows programs often start UTF-8 text with a byte-order mark; JSON
    // readers refuse it, and it means nothing here.
    if (bytes.substr(0, kUtf8Mark.size()) == kUtf8Mark)
        bytes.remove_prefix(kUtf8Mark.size());
    return DecodeText(bytes, TextEncoding::Utf8);
}

std::string DecodeText(std::string_view bytes, TextEncoding encoding)
{
    switch (encoding)
    {
    case TextEncoding::Utf16Le:
        return DecodeUtf16(bytes, false);
    case TextEncoding::Utf16Be:
        return DecodeUtf16(bytes, true);
    case TextEncoding::Utf8Bom:
    case TextEncoding::Utf8:
        break;
    case TextEncoding::Cp949:
        return DecodeCp949(bytes);
    }
    if (IsValidUtf8(bytes))
        return std::string(bytes);
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size())
    {
        char32_t codePoint;
        const std::size_t length = NextCodePoint(bytes, pos, codePoint);
        if (length == 0)
        {
            AppendUtf8(out, kReplacementCharacter);
            ++pos;
            continue;
        }
        out.append(bytes.substr(pos, length));
        pos += length;
    }
    return out;
}

std::string EncodeText(std::string_view text, TextEncoding encoding)
{
    switch (encoding)
    {
    case TextEncoding::Utf16Le:
        return EncodeUtf16(text, false);
    case TextEncoding::Utf16Be:
        return EncodeUtf16(text, true);
    case TextEncoding::Utf8Bom:
    case TextEncoding::Utf8:
        break;
    case TextEncoding::Cp949:
        return EncodeCp949(text);
    }
    return SanitizeUtf8(text);
}

std::string CutToUtf16Units(const std::string& text, std::size_t maxUnits)
{
    if (text.size() <= maxUnits)
        return text; // every character takes at least one byte
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        char32_t codePoint;
        std::size_t length = NextCodePoint(text, pos, codePoint);
        std::size_t needed = 1;
        if (length == 0)
            length = 1;
        else if (codePoint >= 0x10000)
            needed = 2;
        if (units + needed > maxUnits)
            break;
        units += needed;
        pos += length;
    }
    return text.substr(0, pos);
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void AppendControlPicture(std::string& out, unsigned char c)
{
    AppendUtf8(out, c == 0x7F ? 0x2421 : 0x2400 + c);
}

void AppendForTerminal(std::string& out, std::string_view text)
{
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80)
        {
            // Bytes that are not UTF-8 (a file name, a library's message)
            // and C1 controls (U+0080 to U+009F: U+009B starts an escape
            // sequence in some terminals; they have no picture) are shown as
            // U+FFFD.
            const std::size_t length = Utf8SequenceLength(text, i);
            const bool c1Control = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (length > 0 && !c1Control)
            {
                i += length - 1;
                continue;
            }
            out.append(text.data() + plainFrom, i - plainFrom);
            AppendUtf8(out, kReplacementCharacter);
            i += length > 0 ? length - 1 : 0;
            plainFrom = i + 1;
            continue;
        }
        if ((c >= 0x20 && c != 0x7F) || c == '\n' || c == '\t' ||
            (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            continue;
        out.append(text.data() + plainFrom, i - plainFrom);
        AppendControlPicture(out, c);
        plainFrom = i + 1;
    }
    out.append(text.data() + plainFrom, text.size() - plainFrom);
}
