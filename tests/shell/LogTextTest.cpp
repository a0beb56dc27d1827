/*
 * Tests for the log text helpers: CompactLogText folds a log text, JSON included, into a single
 * row and cuts it at kMaxShownLogChars with a mark, IndentLogText lays the JSON out for a popup,
 * and IsLibraryChatter picks out the MQTT client's routine packet lines. Table cases pin exact
 * outputs, so any change to folding, indenting or matching rules shows up here. A seeded random
 * test then checks the invariants over thousands of texts: a compacted row has no line break and
 * stays within the limit, and neither helper changes anything but white space between tokens. It
 * compares token streams through the local Tokens helper.
 */
#include <gtest/gtest.h>

#include <QString>

#include "shell/LogText.h"
#include "tests/shell/QtPrinters.h"

// How a row shows a text: white space that lays out a JSON text folds away,
// everything else (string contents above all) stays as logged.
TEST(LogText, CompactedRendering)
{
    // reason goes to SCOPED_TRACE so a failure names its row; text is the logged input and shown
    // the exact row expected.
    struct Case
    {
        const char* reason;
        QString text;
        QString shown;
    };
    // Together the cases fix where blanks go. A break after "," or " : " leaves one blank, and a
    // break after an opening bracket or before a closing one leaves none. A raw line break closes
    // an open string, so the tab and break after "unterminated" fold like any other layout.
    const Case cases[] = {
        {"a one-line text stays as it is", QStringLiteral("log : Listen 55555 success"),
         QStringLiteral("log : Listen 55555 success")},
        {"plain runs of blanks stay", QStringLiteral("a  b   c : {\"x\" :  1}"), QStringLiteral("a  b   c : {\"x\" :  1}")},
        {"the empty text", QString(), QString()},
        {"jsoncpp's layout: tabs and line breaks fold",
         QStringLiteral("publish : {\n\t\"correlationId\" : \"1\",\n\t\"id\" : \"response/echoMessage\",\n\t"
                        "\"response\" : \n\t{\n\t\t\"message\" : \"x\"\n\t},\n\t\"result\" : \"OK\"\n}"),
         QStringLiteral("publish : {\"correlationId\" : \"1\", \"id\" : \"response/echoMessage\", "
                        "\"response\" : {\"message\" : \"x\"}, \"result\" : \"OK\"}")},
        {"arrays fold the same way", QStringLiteral("response : {\n\t\"DATA\" : \n\t[\n\t\t{\n\t\t\t\"POS_CD\" : "
                                                    "\"진료실01\"\n\t\t},\n\t\t{}\n\t]\n}"),
         QStringLiteral("response : {\"DATA\" : [{\"POS_CD\" : \"진료실01\"}, {}]}")},
        {"string contents are untouched: blanks, escaped breaks and tabs, braces",
         QStringLiteral("{\n\t\"message\" : \"a  b\\n\\t{ c }  \",\n\t\"q\" : \"say \\\"hi\\\"\\\\\"\n}"),
         QStringLiteral("{\"message\" : \"a  b\\n\\t{ c }  \", \"q\" : \"say \\\"hi\\\"\\\\\"}")},
        {"Windows line ends", QStringLiteral("{\r\n  \"a\" : 1,\r\n  \"b\" : [1, 2]\r\n}\r\n"),
         QStringLiteral("{\"a\" : 1, \"b\" : [1, 2]}")},
        {"a leading break", QStringLiteral("\nstarts with a break"), QStringLiteral("starts with a break")},
        {"text that is not JSON reads as one line", QStringLiteral("response fail : Couldn't connect\n\tto server"),
         QStringLiteral("response fail : Couldn't connect to server")},
        {"a raw line break ends an unterminated string",
         QStringLiteral("error : \"unterminated\n\tnext line\n}"), QStringLiteral("error : \"unterminated next line}")},
        {"a lone tab in one line folds to a blank", QStringLiteral("a\tb"), QStringLiteral("a b")},
        {"blanks after a colon and a break make one blank", QStringLiteral("\"k\" : \n\t\t\"v\""),
         QStringLiteral("\"k\" : \"v\"")},
        {"Korean values pass as they are", QStringLiteral("{\n\t\"PAT_NM\" : \"가나다 라\"\n}"),
         QStringLiteral("{\"PAT_NM\" : \"가나다 라\"}")},
    };
    for (const Case& c : cases)
    {
        // The trace is scoped to one loop pass, so each failure carries only its own case's
        // reason.
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(CompactLogText(c.text), c.shown);
    }
}

// Long rows are cut after folding, never before, and the limit itself is inclusive.
TEST(LogText, LongTextsAreCutForTheRow)
{
    // A blank and an ellipsis, so a cut row is exactly kMaxShownLogChars plus 2 characters long.
    const QString cutMark = QStringLiteral(" \u2026");
    // Ten characters over the limit: the first kMaxShownLogChars are kept and the mark is added.
    const QString longLine(kMaxShownLogChars + 10, u'a');
    EXPECT_EQ(CompactLogText(longLine), QString(kMaxShownLogChars, u'a') + cutMark);
    // A text of exactly the limit is shown whole, with no mark.
    const QString exact(kMaxShownLogChars, u'b');
    EXPECT_EQ(CompactLogText(exact), exact);

    // About three times the limit of jsoncpp-style members, so the cut falls well inside folded
    // text.
    QString json = QStringLiteral("{\n");
    while (json.size() < 3 * kMaxShownLogChars)
        json += QStringLiteral("\t\"key\" : \"value\",\n");
    json += QStringLiteral("\t\"end\" : 1\n}");
    const QString shown = CompactLogText(json);
    // The row is exactly the limit plus the mark, and it starts with folded members.
    EXPECT_EQ(shown.size(), kMaxShownLogChars + cutMark.size());
    EXPECT_TRUE(shown.startsWith(QStringLiteral("{\"key\" : \"value\", \"key\"")));
    EXPECT_TRUE(shown.endsWith(cutMark));

    // Folding brings a text under the limit: nothing is cut.
    QString folded = QStringLiteral("{");
    // The text is "{", limit−10 x's, a run of tabs between breaks, then "}". Raw, it is longer
    // than the limit, but folded it is limit−8 characters, so no mark may appear.
    folded += QString(kMaxShownLogChars - 10, u'x');
    folded += QStringLiteral("\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\n}");
    EXPECT_EQ(CompactLogText(folded), QStringLiteral("{") + QString(kMaxShownLogChars - 10, u'x') + "}");
}

// Each line is checked on its own; true means a routine packet line from the MQTT client.
TEST(LogText, LibraryChatter)
{
    struct Case
    {
        QString line;
        bool chatter;
    };
    // Only lines that begin "log : Client <id> sending|received <packet name>" count. The same
    // prefix with other words does not. A packet line quoted inside a JSON message does not
    // either, so the match has to start the line.
    const Case cases[] = {
        {QStringLiteral("log : Client kemvar agent sending PINGREQ"), true},
        {QStringLiteral("log : Client kemvar agent received PINGRESP"), true},
        {QStringLiteral("log : Client kemvar agent sending PUBLISH (d0, q0, r0, m3, 'client/echoMessage', ... (245 bytes))"),
         true},
        {QStringLiteral("log : Client kemvar agent received PUBLISH (d0, q1, r0, m1, 'server/echoMessage', ... (120 bytes))"),
         true},
        {QStringLiteral("log : Client kemvar agent sending CONNECT"), true},
        {QStringLiteral("log : Client kemvar agent received CONNACK (0)"), true},
        {QStringLiteral("log : Client kemvar agent sending SUBSCRIBE (Mid: 1, Topic: server/#, QoS: 1, Options: 0x00)"),
         true},
        {QStringLiteral("log : Client kemvar agent received SUBACK"), true},
        {QStringLiteral(" : connection success"), false},
        {QStringLiteral("subscribe : {\"message\" : \"log : Client x sending PINGREQ\"}"), false},
        {QStringLiteral("log : Initialize()"), false},
        {QStringLiteral("log : Listen 55555 success"), false},
        {QStringLiteral("log : Client kemvar agent sending message"), false},
        {QStringLiteral("log : Error: Connection refused"), false},
    };
    for (const Case& c : cases)
    {
        // The line is converted to std::string for the trace message.
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(IsLibraryChatter(c.line), c.chatter);
    }
}

// The popup's layout of a text: the JSON one member a line, two blanks a
// level, " : " after names; strings and the text around the JSON as logged.
TEST(LogText, IndentedForThePopup)
{
    // reason names the row in the trace; shown is IndentLogText's exact expected output.
    struct Case
    {
        const char* reason;
        QString text;
        QString shown;
    };
    // JSON that cannot be balanced is left exactly as logged. That covers text cut by the log's
    // "... (N bytes)", an unterminated string and an unmatched closing bracket. Empty containers
    // collapse to "{}" or "[]", text after the JSON stays, and two plain tokens keep one blank.
    const Case cases[] = {
        {"jsoncpp's tabs become two blanks a level",
         QStringLiteral("publish : {\n\t\"id\" : \"response/echoMessage\",\n\t\"response\" : \n\t{\n\t\t\"message\" : "
                        "\"x\"\n\t},\n\t\"result\" : \"OK\"\n}"),
         QStringLiteral("publish : {\n  \"id\" : \"response/echoMessage\",\n  \"response\" : {\n    \"message\" : "
                        "\"x\"\n  },\n  \"result\" : \"OK\"\n}")},
        {"a compact message is laid out too",
         QStringLiteral("subscribe : {\"id\":\"request/echoMessage\",\"request\":{\"message\":\"안녕\"},\"n\":[1,2]}"),
         QStringLiteral("subscribe : {\n  \"id\" : \"request/echoMessage\",\n  \"request\" : {\n    \"message\" : "
                        "\"안녕\"\n  },\n  \"n\" : [\n    1,\n    2\n  ]\n}")},
        {"strings stay exactly as logged", QStringLiteral("{\"a\":\"x , { y } : [ \\\" \\\\\",\"b\" : \"\\t\"}"),
         QStringLiteral("{\n  \"a\" : \"x , { y } : [ \\\" \\\\\",\n  \"b\" : \"\\t\"\n}")},
        {"empty objects and arrays stay on their line", QStringLiteral("{\"a\":{},\"b\":[ ],\"c\":null}"),
         QStringLiteral("{\n  \"a\" : {},\n  \"b\" : [],\n  \"c\" : null\n}")},
        {"text without JSON is as logged", QStringLiteral("response fail : Couldn't connect to server"),
         QStringLiteral("response fail : Couldn't connect to server")},
        {"a message cut for the log is as logged",
         QStringLiteral("subscribe : {\"a\":\"b\", ... (70000 bytes)"),
         QStringLiteral("subscribe : {\"a\":\"b\", ... (70000 bytes)")},
        {"an unterminated string is as logged", QStringLiteral("{\"a\":\"b}"), QStringLiteral("{\"a\":\"b}")},
        {"too many closing brackets: as logged", QStringLiteral("x ] {"), QStringLiteral("x ] {")},
        {"text after the JSON stays", QStringLiteral("[1] and more"), QStringLiteral("[\n  1\n] and more")},
        {"two plain tokens keep their blank", QStringLiteral("[true false]"), QStringLiteral("[\n  true false\n]")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(IndentLogText(c.text), c.shown);
    }
}

namespace
{
// The text with the white space outside JSON strings taken out: what neither
// compacting nor indenting may change.
QString Tokens(const QString& text)
{
    // Concatenates the characters kept so far, string contents included.
    QString out;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i)
    {
        const QChar c = text[i];
        // Inside a string every character is kept, blanks included.
        if (inString)
        {
            out += c;
            // A backslash copies the next character too, so an escaped quote does not end the
            // string. The bound keeps a trailing backslash from reading past the end.
            if (c == u'\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == u'"')
                inString = false;
            continue;
        }
        // Outside strings, blank, tab, CR and LF are dropped; for "{ \"a\" : 1 }" the result is
        // {"a":1}.
        if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r')
            continue;
        out += c;
        // An opening quote switches to string mode for the next characters.
        inString = c == u'"';
    }
    return out;
}
}

// Texts made at random from the characters that matter (brackets, quotes,
// escapes, every kind of white space, Hangul): a compacted row is always one
// line within the limit (a tab inside a string stays: string contents are
// left alone), and for texts without raw breaks inside strings
// neither compacting nor indenting changes anything but the white space
// between tokens.
TEST(LogText, RandomTextsKeepTheirTokens)
{
    // Brackets, quotes, backslash, every white space kind, letters, a digit and a Hangul syllable:
    // the characters the helpers treat differently.
    const QString alphabet = QStringLiteral("{}[],:\"\\ \t\n\rab1가_");
    // A fixed seed makes every run draw the same texts, so a failure repeats.
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        // Linear congruential step; unsigned 32-bit arithmetic wraps, giving the modulus 2^32.
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator cycle with short periods, so only the upper bits are
        // used.
        return seed >> 8;
    };
    for (int round = 0; round < 3000; ++round)
    {
        QString text;
        // The first 2900 rounds draw texts under 80 characters; the last 100 go up to 4999 so
        // texts can pass the cut.
        const int length = static_cast<int>(next() % (round < 2900 ? 80 : 5000));
        for (int i = 0; i < length; ++i)
            text += alphabet[static_cast<qsizetype>(next() % alphabet.size())];
        SCOPED_TRACE(text.toStdString());
        const QString row = CompactLogText(text);
        ASSERT_FALSE(row.contains(u'\n'));
        ASSERT_FALSE(row.contains(u'\r'));
        // Plus 2 for the blank and ellipsis of the cut mark.
        ASSERT_LE(row.size(), kMaxShownLogChars + 2);

        const QString indented = IndentLogText(text);
        // Unchanged output keeps its tokens trivially. Changed output must differ from the input
        // only in white space outside strings.
        if (indented != text)
        {
            ASSERT_EQ(Tokens(indented), Tokens(text));
        }
        // Only short texts are compared, since a cut drops tokens. Only texts without quotes are
        // compared, since without strings no raw break can sit inside one.
        if (text.size() < kMaxShownLogChars && !text.contains(u'"'))
        {
            ASSERT_EQ(Tokens(row), Tokens(text));
        }
    }
}
