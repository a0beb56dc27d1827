#include "shell/LogText.h"

#include <algorithm>

namespace
{
const QLatin1StringView kChatterStart("log : Client ");
const QLatin1StringView kSending(" sending ");
const QLatin1StringView kReceived(" received ");
const QString kCutMark = QStringLiteral(" \u2026");

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

bool IsLayout(QChar c)
{
    return c == u'\t' || c == u'\n' || c == u'\r';
}

// An upper-case packet name follows the verb: "sending PINGREQ", "received CONNACK (0)".
bool VerbBeforePacket(QStringView text, QLatin1StringView verb)
{
    for (qsizetype at = text.indexOf(verb); at >= 0; at = text.indexOf(verb, at + 1))
    {
        const qsizetype name = at + verb.size();
        if (name < text.size() && text[name] >= u'A' && text[name] <= u'Z')
            return true;
    }
    return false;
}
}

QString CompactLogText(const QString& text)
{
    const QChar* const begin = text.data();
    const QChar* const end = begin + text.size();
    const QChar* p = begin;
    while (p < end && !IsLayout(*p))
        ++p;
    if (p == end)
        return text.size() <= kMaxShownLogChars ? text : text.left(kMaxShownLogChars) + kCutMark;

    // Folding only shortens the text: write into a buffer of its size (plus
    // the one character an escape may carry past the limit), then cut.
    const qsizetype room = std::min(text.size(), kMaxShownLogChars + 1);
    QString out(room, Qt::Uninitialized);
    QChar* const first = out.data();
    QChar* const last = first + room;
    QChar* w = first;
    // From the beginning: the strings before the first layout character count.
    p = begin;
    bool inString = false;
    while (p < end && w < last)
    {
        const QChar c = *p;
        if (inString)
        {
            if (c == u'\n' || c == u'\r')
                inString = false; // no JSON string holds a raw line break: treat it as layout below
            else
            {
                *w++ = c;
                ++p;
                if (c == u'\\' && p < end && *p != u'\n' && *p != u'\r' && w < last)
                    *w++ = *p++;
                else if (c == u'"')
                    inString = false;
                continue;
            }
        }
        if (!IsBlank(c))
        {
            *w++ = c;
            ++p;
            inString = c == u'"';
            continue;
        }
        // A run of white space: kept when it is plain blanks, else folded.
        const QChar* runEnd = p;
        bool layout = false;
        while (runEnd < end && IsBlank(*runEnd))
            layout = IsLayout(*runEnd++) || layout;
        if (!layout)
        {
            while (p < runEnd && w < last)
                *w++ = *p++;
            p = runEnd;
            continue;
        }
        const QChar before = w == first ? QChar() : w[-1];
        const QChar after = runEnd < end ? *runEnd : QChar();
        const bool drop = w == first || before == u'{' || before == u'[' || before == u' ' || after.isNull() ||
                          after == u'}' || after == u']';
        if (!drop)
            *w++ = u' ';
        p = runEnd;
    }
    // Stopped at the limit with more than white space left: cut.
    while (p < end && IsBlank(*p))
        ++p;
    const qsizetype length = w - first;
    const bool cut = p < end || length > kMaxShownLogChars;
    out.truncate(std::min(length, kMaxShownLogChars));
    if (cut)
        out += kCutMark;
    return out;
}

bool IsLibraryChatter(QStringView text)
{
    if (!text.startsWith(kChatterStart))
        return false;
    const QStringView rest = text.mid(kChatterStart.size());
    return VerbBeforePacket(rest, kSending) || VerbBeforePacket(rest, kReceived);
}

namespace
{
// What the indenter is about to write after: decides the blank between two
// plain tokens ("true false" stays two tokens).
enum class Last
{
    Start,     // nothing yet on this line, or just after an opening bracket's line break
    Structure, // a bracket, comma or colon
    Token,     // a string, number or word
};

void NewLine(QString& out, int depth)
{
    out += u'\n';
    out += QString(2 * depth, u' ');
}
}

QString IndentLogText(const QString& text)
{
    // The first bracket outside quotation marks.
    qsizetype start = 0;
    bool quoted = false;
    for (; start < text.size(); ++start)
    {
        const QChar c = text[start];
        if (quoted && c == u'\\')
            ++start;
        else if (c == u'"')
            quoted = !quoted;
        else if (!quoted && (c == u'{' || c == u'['))
            break;
    }
    if (start >= text.size())
        return text;

    QString out = text.left(start);
    out.reserve(text.size() * 2);
    int depth = 0;
    bool closed = false; // the outermost bracket has closed
    Last last = Last::Structure;
    const qsizetype size = text.size();
    qsizetype i = start;
    for (; i < size && !closed; ++i)
    {
        const QChar c = text[i];
        if (IsBlank(c))
        {
            if (last == Last::Token)
            {
                // A blank may separate two plain tokens; keep one if another follows.
                qsizetype next = i;
                while (next < size && IsBlank(text[next]))
                    ++next;
                if (next < size && QStringLiteral("{}[],:").indexOf(text[next]) < 0)
                    out += u' ';
                i = next - 1;
            }
            continue;
        }
        switch (c.unicode())
        {
        case u'{':
        case u'[':
        {
            out += c;
            ++depth;
            qsizetype next = i + 1;
            while (next < size && IsBlank(text[next]))
                ++next;
            const QChar close = c == u'{' ? u'}' : u']';
            if (next < size && text[next] == close)
            {
                out += close; // an empty object or array stays on its line
                i = next;
                --depth;
                closed = depth == 0;
                last = Last::Token;
                break;
            }
            NewLine(out, depth);
            last = Last::Start;
            break;
        }
        case u'}':
        case u']':
            if (--depth < 0)
                return text;
            NewLine(out, depth);
            out += c;
            closed = depth == 0;
            last = Last::Token;
            break;
        case u',':
            out += c;
            NewLine(out, depth);
            last = Last::Start;
            break;
        case u':':
            out += QStringLiteral(" : ");
            last = Last::Structure;
            break;
        case u'"':
        {
            // A string, escapes and all, exactly as logged.
            qsizetype end = i + 1;
            while (end < size && text[end] != u'"' && text[end] != u'\n')
                end += text[end] == u'\\' ? 2 : 1;
            if (end >= size || text[end] != u'"')
                return text; // unterminated: not JSON we can lay out
            out += QStringView(text).mid(i, end - i + 1);
            i = end;
            last = Last::Token;
            break;
        }
        default:
            out += c;
            last = Last::Token;
            break;
        }
    }
    if (!closed)
        return text;
    // Whatever follows the JSON stays as it is.
    out += QStringView(text).mid(i);
    return out;
}
