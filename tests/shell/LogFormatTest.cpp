/*
 * Tests the log output: AppendJsonString's escaping and repair of bad UTF-8, AppendLogRecord's
 * text and JSON records, the executable's standard error on bad arguments, and a headless agent
 * run against a Mosquitto broker. Text records are a local timestamp, the list name in brackets
 * and the message, with characters a terminal could act on turned into control pictures or U+FFFD
 * while CR LF pairs stay. JSON records hold time, list and text on a single line. The last two
 * tests start the built executable named by KEMVAR_AGENT_EXECUTABLE.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <sys/wait.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "core/LocalTime.h"
#include "core/TextEncoding.h"
#include "shell/LogFormat.h"
#include "tests/shell/TestSettings.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MqttTestClient.h"
#include "tests/support/Wait.h"

namespace
{
using namespace std::chrono;

// What a JSON parser reads back from AppendJsonString's output.
QString RoundTrip(const std::string& text)
{
    // Wrapped in an array because QJsonDocument::fromJson parses only an array or object at the
    // top level.
    std::string json = "[";
    AppendJsonString(json, text);
    json += "]";
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json << ": " << error.errorString().toStdString();
    return document.array().at(0).toString();
}
}

TEST(LogFormat, JsonStringsEscapeWhatTheyMustAndKeepTheRest)
{
    struct Case
    {
        const char* reason;
        std::string text;
        std::string written;
        QString readBack;
    };
    const Case cases[] = {
        {"plain text", "connection success", R"("connection success")", QStringLiteral("connection success")},
        {"empty", "", R"("")", QString()},
        {"quotes and backslashes", R"(a "b" \c)", R"("a \"b\" \\c")", QStringLiteral(R"(a "b" \c)")},
        {"line breaks and tabs of a logged JSON message", "publish : {\n\t\"id\" : \"x\"\r\n}",
         R"("publish : {\n\t\"id\" : \"x\"\r\n}")", QStringLiteral("publish : {\n\t\"id\" : \"x\"\r\n}")},
        {"other control characters", std::string("a\x01\x1f\b\f", 5), R"("a\u0001\u001f\b\f")",
         QStringLiteral("a\u0001\u001f\b\f")},
        {"Korean stays UTF-8", "진료실01 가나다", "\"진료실01 가나다\"", QStringLiteral("진료실01 가나다")},
        {"four-byte characters", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", QString::fromUtf8("\xF0\x9F\x98\x80")},
        {"a stray continuation byte", "a\x80z", R"("a\ufffdz")", QStringLiteral("a\ufffdz")},
        {"a cut sequence at the end", "ab\xEA\xB0", R"("ab\ufffd\ufffd")", QStringLiteral("ab\ufffd\ufffd")},
        {"an overlong form", "\xC0\xAF", R"("\ufffd\ufffd")", QStringLiteral("\ufffd\ufffd")},
        {"a surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", QStringLiteral("\ufffd\ufffd\ufffd")},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
         QStringLiteral("\ufffd\ufffd\ufffd\ufffd")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        std::string written;
        AppendJsonString(written, c.text);
        // Both the exact bytes written and what a standard parser reads back are compared, so an
        // escape the parser reads differently is caught too.
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(RoundTrip(c.text), c.readBack);
    }
}

TEST(LogFormat, RecordsInBothFormats)
{
    // The expected timestamps come from the same functions the records use, so the test holds in
    // any time zone.
    const auto moment = system_clock::time_point(milliseconds(1797093055630LL));
    std::string localTime;
    AppendLocalTimestampMs(localTime, moment);
    std::string isoTime;
    AppendLocalIsoTimestampMs(isoTime, moment);

    std::string text;
    AppendLogRecord(text, LogFormat::Text, moment, "RobotMqtt", "publish : {\n\t\"a\" : 1\n}");
    // Line breaks and tabs inside a text record stay as they are; only a final line feed is added.
    EXPECT_EQ(text, localTime + " [RobotMqtt] publish : {\n\t\"a\" : 1\n}\n");

    // A peer's escape sequence or lone carriage return cannot steer the
    // terminal; a CR LF stays.
    text.clear();
    // ESC, the lone CR and DEL become their pictures U+241B, U+240D and U+2421, while the CR LF
    // pair is kept.
    AppendLogRecord(text, LogFormat::Text, moment, "RobotMqtt", "a\x1b[31mb\rc\r\nd\x7f");
    EXPECT_EQ(text, localTime + " [RobotMqtt] a\u241b[31mb\u240dc\r\nd\u2421\n");

    // A settings path, say, in another encoding: still UTF-8 on the terminal.
    text.clear();
    AppendLogRecord(text, LogFormat::Text, moment, "General", "settings : /srv/caf\xe9/\xed\x95\x9c\xea\xb5");
    // Each byte outside valid UTF-8 becomes U+FFFD, including both bytes of the sequence cut at
    // the end, while the valid sequence between them stays.
    EXPECT_EQ(text, localTime + " [General] settings : /srv/caf\ufffd/\ud55c\ufffd\ufffd\n");

    // C1 controls (U+009B opens an escape sequence in some terminals) have no
    // picture: U+FFFD; the character after them, U+00A0, stays.
    text.clear();
    AppendLogRecord(text, LogFormat::Text, moment, "HwnHttp", "O = a\u009b31mb\u0085c\u00a0d");
    EXPECT_EQ(text, localTime + " [HwnHttp] O = a\ufffd31mb\ufffdc\u00a0d\n");

    std::string json;
    AppendLogRecord(json, LogFormat::Json, moment, "RobotMqtt", "publish : {\n\t\"a\" : 1\n}");
    // Keys come in the order time, list, text; the message's line breaks, tabs and quotes are
    // JSON-escaped, which keeps the record on one line.
    EXPECT_EQ(json, "{\"time\":\"" + isoTime +
                        R"(","list":"RobotMqtt","text":"publish : {\n\t\"a\" : 1\n}"})" + "\n");
    ASSERT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << "one record, one line";
}

// Problems go to standard error as a terminal should get them: arguments in
// another encoding or with an escape sequence come out as U+FFFD and pictures.
TEST(LogFormat, ProblemsOnStandardErrorAreValidUtf8)
{
    // Through the shell, which passes the bytes on as they are.
    const std::string command =
        std::string("'") + KEMVAR_AGENT_EXECUTABLE + "' --history '/nowhere/caf\xe9' 'b\x1b[31m' 2>&1 >/dev/null";
    // popen runs the command through the shell; "2>&1 >/dev/null" sends standard error into the
    // pipe and throws standard output away, so only the error text is read. The error comes from
    // giving two settings directories.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string error;
    char buffer[4096];
    // Reads until fread returns 0, at end of file or on an error.
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        error.append(buffer, read);
    const int status = pclose(pipe);
    // pclose returns the wait status; the agent must have exited normally with code 2, not been
    // killed by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_TRUE(IsValidUtf8(error)) << error;
    // The byte outside UTF-8 shows as U+FFFD and ESC as U+241B, the same rules text records
    // follow.
    EXPECT_NE(error.find("one settings directory at a time, not /nowhere/caf\ufffd and b\u241b[31m"), std::string::npos)
        << error;
}

// The real executable, headless with --log-format json, answering a robot's
// echo through a real broker: every output line is one JSON object, and the
// answer it published (a JSON text over several lines) is one record whose
// text has its line breaks.
TEST(LogFormat, HeadlessAgentWritesOneJsonObjectPerRecord)
{
    CTestSettings world;
    CMosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    {
        QFile ini(QString::fromStdString(world.IniPath()));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The TCP service on port 0, the MQTT service on the test broker's port, and
        // reconnect=3600 under startService, written with CR LF line ends.
        ini.write(QStringLiteral("[HwnTcpService]\r\nport=0\r\n[RobotMqttService]\r\nport=%1\r\n"
                                 "[startService]\r\nreconnect=3600\r\n")
                      .arg(broker.Port())
                      .toUtf8());
    }
    QProcess agent;
    agent.start(QStringLiteral(KEMVAR_AGENT_EXECUTABLE),
                {QStringLiteral("--headless"), QStringLiteral("--log-format"), QStringLiteral("json"),
                 world.SettingsDirectory()});
    QByteArray output;
    // WaitUntil keeps calling the lambda until it returns true or 10 seconds pass; output
    // accumulates across calls because each read returns only what arrived since the last. SUBACK
    // in the output is taken as the agent being subscribed and ready for the robot.
    ASSERT_TRUE(WaitUntil([&] {
        output += agent.readAllStandardOutput();
        return output.contains("SUBACK");
    }, seconds(10))) << output.toStdString();

    CMqttTestClient robot(broker.Port());
    ASSERT_TRUE(robot.Connect());
    ASSERT_TRUE(robot.Subscribe("client/#"));
    // The answer is awaited on a topic under client/, subscribed just above.
    ASSERT_TRUE(robot.Publish("server/echoMessage", R"({"id":"request/echoMessage","timestamp":"t",)"
                                                    R"("correlationId":"j1","request":{"message":"안녕"}})"));
    ASSERT_TRUE(robot.WaitForMessages(1));
    const std::string answer = robot.Messages()[0].payload;
    // Only a multi-line answer gives the one-record-per-line check at the end something to prove.
    ASSERT_NE(answer.find('\n'), std::string::npos) << "the answer is written over several lines";
    ASSERT_TRUE(WaitUntil([&] {
        output += agent.readAllStandardOutput();
        return output.contains("response/echoMessage");
    }, seconds(10))) << output.toStdString();
    // After the agent finishes, one more read collects the records written while it shut down; an
    // exit code of 0 shows it ended normally on the signal.
    agent.terminate();
    ASSERT_TRUE(agent.waitForFinished(10000));
    output += agent.readAllStandardOutput();
    EXPECT_EQ(agent.exitCode(), 0);

    // Splitting on line feeds leaves an empty last element when the output ends with one, so every
    // element but the last must be a whole JSON object.
    const QList<QByteArray> lines = output.split('\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(lines.last().isEmpty()) << "every record ends with a line feed";
    // ISO 8601 local time with milliseconds and a numeric offset such as +09:00.
    const QRegularExpression isoTime(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)"));
    QStringList texts;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
    {
        SCOPED_TRACE(lines[i].toStdString());
        QJsonParseError error{};
        const QJsonDocument record = QJsonDocument::fromJson(lines[i], &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        ASSERT_TRUE(record.isObject());
        const QJsonObject object = record.object();
        // QJsonObject returns its keys sorted, so this requires exactly these three keys and no
        // others.
        EXPECT_EQ(object.keys(), (QStringList{"list", "text", "time"}));
        EXPECT_TRUE(isoTime.match(object.value(QStringLiteral("time")).toString()).hasMatch());
        texts.append(object.value(QStringLiteral("list")).toString() + QLatin1Char('|') +
                     object.value(QStringLiteral("text")).toString());
    }
    // The settings line names the INI path the agent read.
    EXPECT_TRUE(texts.contains(QStringLiteral("General|settings : ") + QString::fromStdString(world.IniPath())));
    // The published payload must appear whole in a single record's text, its line breaks restored
    // by the JSON parser.
    EXPECT_TRUE(texts.contains(QStringLiteral("RobotMqtt|publish : ") + QString::fromStdString(answer)))
        << "the published answer, whole, line breaks and all";
}
