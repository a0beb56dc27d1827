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

namespace
{
// Writes the folded characters into a buffer.
class CTextSink
{
public:
    CTextSink(QChar* first, qsizetype room)
        : m_first(first)
        , m_w(first)
        , m_last(first + room)
    {
    }
    qsizetype Room() const { return m_last - m_w; }
    bool Empty() const { return m_w == m_first; }
    QChar Back() const { return m_w[-1]; }
    void Put(QChar c) { *m_w++ = c; }
    void Put(const QChar* from, qsizetype count)
    {
        std::copy(from, from + count, m_w);
        m_w += count;
    }
    qsizetype Size() const { return m_w - m_first; }

private:
    QChar* m_first;
    QChar* m_w;
    QChar* m_last;
};

// Folds `text` into `sink` (at most its room); true when the text had more
// than white space left when the room ran out, so it must be cut.
template <typename Sink>
bool Fold(QStringView text, Sink& sink)
{
    const QChar* p = text.data();
    const QChar* const end = p + text.size();
    bool inString = false;
    while (p < end && sink.Room() > 0)
    {
        if (inString)
        {
            // The string's characters up to its end, an escape or a raw line break, in one go.
            const QChar* stop = p;
            while (stop < end && *stop != u'"' && *stop != u'\\' && *stop != u'\n' && *stop != u'\r')
                ++stop;
            const qsizetype run = std::min<qsizetype>(stop - p, sink.Room());
            sink.Put(p, run);
            p += run;
            if (p == end || sink.Room() == 0)
                break;
            const QChar c = *p;
            if (c == u'\n' || c == u'\r')
            {
                inString = false; // no JSON string holds a raw line break: treat it as layout below
            }
            else
            {
                sink.Put(c);
                ++p;
                if (c == u'\\' && p < end && *p != u'\n' && *p != u'\r' && sink.Room() > 0)
                    sink.Put(*p++);
                else if (c == u'"')
                    inString = false;
                continue;
            }
        }
        // Outside strings: ordinary characters in one go.
        const QChar* stop = p;
        while (stop < end && *stop != u'"' && !IsBlank(*stop))
            ++stop;
        if (stop != p)
        {
            const qsizetype run = std::min<qsizetype>(stop - p, sink.Room());
            sink.Put(p, run);
            p += run;
            continue;
        }
        const QChar c = *p;
        if (c == u'"')
        {
            sink.Put(c);
            ++p;
            inString = true;
            continue;
        }
        // A run of white space: kept when it is plain blanks, else folded.
        const QChar* runEnd = p;
        bool layout = false;
        while (runEnd < end && IsBlank(*runEnd))
            layout = IsLayout(*runEnd++) || layout;
        if (!layout)
        {
            const qsizetype run = std::min<qsizetype>(runEnd - p, sink.Room());
            sink.Put(p, run);
            p = runEnd;
            continue;
        }
        const QChar before = sink.Empty() ? QChar() : sink.Back();
        const QChar after = runEnd < end ? *runEnd : QChar();
        const bool drop = sink.Empty() || before == u'{' || before == u'[' || before == u' ' || after.isNull() ||
                          after == u'}' || after == u']';
        if (!drop)
            sink.Put(u' ');
        p = runEnd;
    }
    // Stopped at the limit with more than white space left: cut.
    while (p < end && IsBlank(*p))
        ++p;
    return p < end || sink.Size() > kMaxShownLogChars;
}

bool HasLayout(QStringView text)
{
    for (const QChar c : text)
        if (IsLayout(c))
            return true;
    return false;
}
}

QString CompactLogText(const QString& text)
{
    if (!HasLayout(text))
        return text.size() <= kMaxShownLogChars ? text : text.left(kMaxShownLogChars) + kCutMark;
    // Folding only shortens the text: write into a buffer of its size (plus
    // the one character an escape may carry past the limit), then cut.
    const qsizetype room = std::min(text.size(), kMaxShownLogChars + 1);
    QString out(room, Qt::Uninitialized);
    CTextSink sink(out.data(), room);
    const bool cut = Fold(text, sink);
    out.truncate(std::min(sink.Size(), kMaxShownLogChars));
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
