#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/TextEncoding.h"

// The text of one INI file in the format of the Windows private-profile
// functions, held line by line in the file's own bytes. A line the store does
// not change is written back exactly as it was read, whatever it holds, so a
// file written on Windows, comments and broken lines included, survives
// byte for byte.
class CIniFile
{
public:
    // An empty file in `encoding`: just its byte-order mark.
    explicit CIniFile(TextEncoding encoding = TextEncoding::Utf16Le);

    // The file whose whole content is `bytes`; the encoding is detected from it.
    // Never fails: lines that make no sense hold no key and are kept as they are.
    static CIniFile Parse(std::string_view bytes);

    // The whole file content, byte-order mark first.
    std::string Serialize() const;

    // The value of `key` in `section` (both matched without regard to letter
    // case or surrounding blanks): the text after the first "=", blanks
    // trimmed, one pair of matching quotation marks removed. Empty when there
    // is no such key; lines above the first section belong to none.
    std::optional<std::string> Find(const std::string& section, const std::string& key) const;

    // Whether `value` can be stored under `section` and `key` so that it reads
    // back: names not blank, no line break or NUL anywhere, no "=" in the key
    // and no key that would read as a section header.
    static bool CanStore(const std::string& section, const std::string& key, const std::string& value);

    // Stores `value` as Windows does: an existing key's line becomes
    // "<its name>=<value>"; a new key goes after the last non-blank line of its
    // section; a new section goes at the end of the file as "[section]" and
    // "key=value", with no blank line before it. A line keeps its own line
    // break; new lines end like the file's first line (CR LF in a file that
    // has no line break yet), so a file kept with LF on Linux stays LF.
    // Returns false when the file already holds exactly that line, in which
    // case nothing changed.
    bool Set(const std::string& section, const std::string& key, const std::string& value);

private:
    struct Line
    {
        std::string raw;  // the line's bytes in the file's encoding, without its line break
        std::string eol;  // the line break's bytes as found ("" for a last line without one)
        std::string text; // `raw` as UTF-8
    };

    struct KeyLine
    {
        std::size_t line;
        std::string name;  // as spelt in the file, blanks trimmed
        std::string value; // the text after the first "=", blanks trimmed, quotes kept
    };

    struct Section
    {
        std::size_t header; // index of the "[name]" line
        std::size_t end;    // one past its last line
        std::unordered_map<std::string, KeyLine> keys; // folded name -> first line with that key
    };

    void Index();
    Line MakeLine(const std::string& text) const;
    void EnsureLineBreak(std::size_t line);

    TextEncoding m_encoding;
    std::string m_lineBreak; // as UTF-8: what new lines end with
    std::vector<Line> m_lines;
    std::vector<Section> m_sections;
    std::unordered_map<std::string, std::size_t> m_sectionByName; // folded name -> first such section
};
