#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The encodings a settings file may be in. Text on the agent's side is always
// UTF-8; these helpers convert at the file's edge.
enum class TextEncoding
{
    Utf16Le, // starts with FF FE; what the agent creates
    Utf16Be, // starts with FE FF
    Utf8Bom, // starts with EF BB BF
    Utf8,    // no mark, and the whole file is valid UTF-8
    Cp949,   // no mark and not UTF-8: the Korean Windows code page
};

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence that starts at `pos`, or 0
// when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos);
// The length of the longest start of `text` that takes at most `maxBytes`
// and splits no UTF-8 sequence: where a text is cut to a byte limit.
std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes);

// The value of hexadecimal digit `c` (either case), -1 for any other character.
int HexDigitValue(char c);

// UTF-16 surrogate code units: a high one (U+D800 to U+DBFF) and a low one
// (U+DC00 to U+DFFF) make one character only as a pair, high first.
inline bool IsHighSurrogate(long unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool IsLowSurrogate(long unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Appends the picture of control character `c` (below 0x20, or DEL): ESC as
// U+241B, DEL as U+2421.
void AppendControlPicture(std::string& out, unsigned char c);
// Appends `text` for a terminal: its control characters as their pictures,
// except line feeds, tabs and a carriage return right before a line feed, so
// that a text a peer sent can break lines but not steer the terminal; bytes
// that are not UTF-8 as U+FFFD, one each, and C1 controls as U+FFFD too.
void AppendForTerminal(std::string& out, std::string_view text);

// The encoding of a whole file's bytes, decided by its byte-order mark or,
// without one: UTF-8 when every byte sequence is valid UTF-8 or when fewer
// are malformed in UTF-8 than in CP949, else CP949.
TextEncoding DetectTextEncoding(std::string_view bytes);

// The byte-order mark a file in `encoding` starts with ("" for none).
std::string_view ByteOrderMark(TextEncoding encoding);

// Bytes per code unit: 2 for UTF-16, else 1.
std::size_t CodeUnitSize(TextEncoding encoding);

// `bytes` (no mark) as UTF-8. Sequences that are not valid in `encoding` come
// out as U+FFFD, one per bad unit, so garbage never stops a decode.
std::string DecodeText(std::string_view bytes, TextEncoding encoding);

// What a peer sent as text (a robot payload, an HWN frame or answer body): its
// bytes up to the first NUL, which ends a text on every link, without a
// leading UTF-8 byte-order mark, decoded as UTF-8 like DecodeText. No NUL byte
// reaches a log line, a task or the robot.
std::string DecodeWireText(std::string_view bytes);

// UTF-8 `text` as bytes of `encoding` (no mark). A character the encoding
// cannot hold, and any malformed UTF-8 sequence, is written as "?".
std::string EncodeText(std::string_view text, TextEncoding encoding);

// The longest prefix of UTF-8 `text` that fits in `maxUnits` UTF-16 code units
// (the unit the Windows profile functions count their 1023 characters in). A
// character needing a surrogate pair is dropped rather than split.
std::string CutToUtf16Units(const std::string& text, std::size_t maxUnits);
