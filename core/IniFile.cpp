#include "core/IniFile.h"

#include <QString>

namespace
{
constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
// A file without any line break gets lines ended as Windows ends them.
const char* const kWindowsLineBreak = "\r\n";

// Blanks around names and values: what the Windows profile functions trim,
// Ctrl-Z included (old DOS editors left it at the end of a file).
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string Trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Names match without regard to letter case. Section and key names are ASCII
// in practice, so that path avoids Qt; anything else is folded by Unicode rules.
std::string FoldCase(const std::string& name)
{
    bool ascii = true;
    std::string folded = name;
    for (char& c : folded)
    {
        if (static_cast<unsigned char>(c) >= 0x80)
        {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii)
        return folded;
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded().toStdString();
}

// A value as a read takes it from the text after "=": blanks at both ends
// trimmed, then one pair of matching quotation marks removed.
std::string ReadValue(const std::string& text)
{
    std::string value = Trim(text);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The ASCII character of the code unit at `pos`, or 0 for any other unit.
char AsciiUnitAt(std::string_view bytes, std::size_t pos, TextEncoding encoding)
{
    unsigned char unit = 0;
    switch (encoding)
    {
    case TextEncoding::Utf16Le:
        unit = bytes[pos + 1] == 0 ? static_cast<unsigned char>(bytes[pos]) : 0;
        break;
    case TextEncoding::Utf16Be:
        unit = bytes[pos] == 0 ? static_cast<unsigned char>(bytes[pos + 1]) : 0;
        break;
    case TextEncoding::Utf8Bom:
    case TextEncoding::Utf8:
    case TextEncoding::Cp949: // its trail bytes are letters or above 0x80: never "=", a blank, a quote, CR or LF
        unit = static_cast<unsigned char>(bytes[pos]);
        break;
    }
    return unit < 0x80 ? static_cast<char>(unit) : 0;
}

// The bytes of a key line's value as they stand in the file, taken as
// ReadValue takes the value from the line's text; empty when the line has no
// "=".
std::string RawValue(std::string_view raw, TextEncoding encoding)
{
    const std::size_t unit = CodeUnitSize(encoding);
    std::size_t begin = 0;
    while (begin + unit <= raw.size() && AsciiUnitAt(raw, begin, encoding) != '=')
        begin += unit;
    if (begin + unit > raw.size())
        return {};
    begin += unit;
    std::size_t end = raw.size() - raw.size() % unit;
    while (begin < end && IsBlank(AsciiUnitAt(raw, begin, encoding)))
        begin += unit;
    while (end > begin && IsBlank(AsciiUnitAt(raw, end - unit, encoding)))
        end -= unit;
    const char quote = end - begin >= 2 * unit ? AsciiUnitAt(raw, begin, encoding) : 0;
    if ((quote == '"' || quote == '\'') && AsciiUnitAt(raw, end - unit, encoding) == quote)
    {
        begin += unit;
        end -= unit;
    }
    return std::string(raw.substr(begin, end - begin));
}

// The code unit of the file's encoding at `pos` when it is CR or LF, else 0.
char LineBreakUnitAt(std::string_view bytes, std::size_t pos, TextEncoding encoding)
{
    const char unit = AsciiUnitAt(bytes, pos, encoding);
    return unit == kCarriageReturn || unit == kLineFeed ? unit : 0;
}
}

CIniFile::CIniFile(TextEncoding encoding)
    : m_encoding(encoding)
    , m_lineBreak(kWindowsLineBreak)
{
}

CIniFile CIniFile::Parse(std::string_view bytes)
{
    CIniFile file(DetectTextEncoding(bytes));
    const TextEncoding encoding = file.m_encoding;
    bytes.remove_prefix(ByteOrderMark(encoding).size());
    const std::size_t unit = CodeUnitSize(encoding);

    // A line ends at CR LF, LF or a lone CR, as the profile functions accept all three.
    std::size_t lineStart = 0;
    std::size_t pos = 0;
    while (pos + unit <= bytes.size())
    {
        const char breakUnit = LineBreakUnitAt(bytes, pos, encoding);
        if (breakUnit == 0)
        {
            pos += unit;
            continue;
        }
        std::size_t breakEnd = pos + unit;
        if (breakUnit == kCarriageReturn && breakEnd + unit <= bytes.size() &&
            LineBreakUnitAt(bytes, breakEnd, encoding) == kLineFeed)
            breakEnd += unit;
        Line line;
        line.raw = std::string(bytes.substr(lineStart, pos - lineStart));
        line.eol = std::string(bytes.substr(pos, breakEnd - pos));
        line.text = DecodeText(line.raw, encoding);
        if (file.m_lines.empty())
            file.m_lineBreak = DecodeText(line.eol, encoding);
        file.m_lines.push_back(std::move(line));
        lineStart = pos = breakEnd;
    }
    if (lineStart < bytes.size())
    {
        Line line;
        line.raw = std::string(bytes.substr(lineStart));
        line.text = DecodeText(line.raw, encoding);
        file.m_lines.push_back(std::move(line));
    }
    file.Index();
    return file;
}

std::string CIniFile::Serialize() const
{
    std::string bytes(ByteOrderMark(m_encoding));
    for (const Line& line : m_lines)
    {
        bytes += line.raw;
        bytes += line.eol;
    }
    return bytes;
}

std::optional<std::string> CIniFile::Find(const std::string& section, const std::string& key) const
{
    const auto sectionIt = m_sectionByName.find(FoldCase(Trim(section)));
    if (sectionIt == m_sectionByName.end())
        return std::nullopt;
    const Section& found = m_sections[sectionIt->second];
    const auto keyIt = found.keys.find(FoldCase(Trim(key)));
    if (keyIt == found.keys.end())
        return std::nullopt;
    return ReadValue(keyIt->second.value);
}

bool CIniFile::CanStore(const std::string& section, const std::string& key, const std::string& value)
{
    const auto breaksLine = [](const std::string& text) {
        return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    };
    if (breaksLine(section) || breaksLine(key) || breaksLine(value))
        return false;
    const std::string name = Trim(key);
    return !Trim(section).empty() && !name.empty() && name.front() != '[' && name.find('=') == std::string::npos;
}

bool CIniFile::Set(const std::string& sectionName, const std::string& keyName, const std::string& value)
{
    // Names are trimmed here as they are when read from a line, so what is
    // written is found again instead of being appended on every write.
    const std::string section = Trim(sectionName);
    const std::string key = Trim(keyName);
    const auto sectionIt = m_sectionByName.find(FoldCase(section));
    if (sectionIt == m_sectionByName.end())
    {
        // Windows appends a new section right after the last line, with no
        // blank line before it.
        if (!m_lines.empty())
            EnsureLineBreak(m_lines.size() - 1);
        m_lines.push_back(MakeLine("[" + section + "]"));
        m_lines.push_back(MakeLine(key + "=" + value));
        Index();
        return true;
    }

    const Section& found = m_sections[sectionIt->second];
    const auto keyIt = found.keys.find(FoldCase(key));
    if (keyIt != found.keys.end())
    {
        // Quotation marks go when the line is rewritten, except where the
        // value would read differently without them (blanks at its ends, or
        // quotation marks of its own that the next read would take off): the
        // line already holds the value, so it stays as it is.
        if (ReadValue(value) != value && ReadValue(keyIt->second.value) == value)
            return false;
        // The line keeps the name as spelt in the file; blanks around "=" and
        // quotation marks go, as when Windows rewrites the line.
        const std::string text = keyIt->second.name + "=" + value;
        Line& line = m_lines[keyIt->second.line];
        if (line.text == text)
            return false;
        Line replacement = MakeLine(text);
        // The value read from this line, written back: bytes that are no text
        // in the file's encoding (a stray Latin-1 letter in a UTF-8 file) read
        // as U+FFFD, and encoding that would lose them for good. The line
        // keeps the value's own bytes instead.
        const std::string rawValue = RawValue(line.raw, m_encoding);
        if (DecodeText(rawValue, m_encoding) == value && EncodeText(value, m_encoding) != rawValue)
        {
            replacement.raw = EncodeText(keyIt->second.name + "=", m_encoding) + rawValue;
            replacement.text = DecodeText(replacement.raw, m_encoding);
        }
        if (replacement.raw == line.raw)
            return false; // the same bytes, e.g. a character the encoding turns into "?" again
        replacement.eol = std::move(line.eol);
        line = std::move(replacement);
        Index();
        return true;
    }

    // After the section's last non-blank line, so blank lines that separate it
    // from the next section stay where they are.
    std::size_t last = found.header;
    for (std::size_t i = found.header + 1; i < found.end; ++i)
        if (!Trim(m_lines[i].text).empty())
            last = i;
    EnsureLineBreak(last);
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(last + 1), MakeLine(key + "=" + value));
    Index();
    return true;
}

void CIniFile::Index()
{
    m_sections.clear();
    m_sectionByName.clear();
    for (std::size_t i = 0; i < m_lines.size(); ++i)
    {
        const std::string text = Trim(m_lines[i].text);
        if (text.empty())
            continue;
        if (text.front() == '[')
        {
            // The name runs to the last "]", blanks inside the brackets
            // ignored; a "[" without "]" opens no section and is read like any
            // other line.
            const std::size_t close = text.rfind(']');
            if (close != std::string::npos)
            {
                if (!m_sections.empty())
                    m_sections.back().end = i;
                Section section;
                section.header = i;
                section.end = m_lines.size();
                m_sections.push_back(std::move(section));
                // Only the first of several sections with one name is ever read or written.
                m_sectionByName.emplace(FoldCase(Trim(text.substr(1, close - 1))), m_sections.size() - 1);
                continue;
            }
        }
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos || m_sections.empty())
            continue; // no key: kept as it is, read by nobody
        KeyLine key;
        key.line = i;
        key.name = Trim(text.substr(0, equals));
        key.value = Trim(text.substr(equals + 1));
        m_sections.back().keys.emplace(FoldCase(key.name), std::move(key));
    }
}

CIniFile::Line CIniFile::MakeLine(const std::string& text) const
{
    Line line;
    line.raw = EncodeText(text, m_encoding);
    line.eol = EncodeText(m_lineBreak, m_encoding);
    // What a later read of these bytes yields: a character the encoding could
    // not hold reads back as "?".
    line.text = DecodeText(line.raw, m_encoding);
    return line;
}

void CIniFile::EnsureLineBreak(std::size_t line)
{
    Line& last = m_lines[line];
    if (!last.eol.empty())
        return;
    // A UTF-16 file cut after half a code unit: that byte is no character, and
    // keeping it would shift every line written after it by one byte, so the
    // file would no longer read as what was stored.
    last.raw.resize(last.raw.size() - last.raw.size() % CodeUnitSize(m_encoding));
    last.text = DecodeText(last.raw, m_encoding);
    last.eol = EncodeText(m_lineBreak, m_encoding);
}
