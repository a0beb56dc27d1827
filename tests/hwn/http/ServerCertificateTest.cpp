// HWN's certificate in view: libcurl's "Expire date" read into a time, the
// 14-day warning, and a real call to the HWN simulator whose certificate
// expires in 10 days: subject, issuer and expiry in the status, /metrics and
// the hover text, one warning line in the logs and one notice for the tray.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <QTimer>

#include "core/KemvarAgent.h"
#include "core/MetricsText.h"
#include "hwn/http/CurlCertificate.h"
#include "hwn/http/ServerCertificate.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace
{
// Seconds in a day; the warning thresholds and the expected expiry window below are counted in it.
constexpr std::int64_t kDay = 86400;

// Current wall-clock time as whole seconds since the Unix epoch, the same scale as notAfterUnix,
// so subtracting the two gives the time left.
std::int64_t UnixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Counts the lines recorded under the named list that contain part; a line counts once however
// often part occurs in it.
std::size_t CountContaining(const CRecordingHost& host, const std::string& list, const std::string& part)
{
    std::size_t count = 0;
    for (const std::string& line : host.LinesOf(list))
        count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}
}

TEST(ServerCertificate, ReadsTheExpiryAsLibcurlReportsIt)
{
    struct Case
    {
        const char* text;
        bool parsed;
        std::int64_t unix;
    };
    // Each case pairs libcurl's expiry text with whether it must parse and the Unix time it must
    // give. The 1970 case gives 0, Feb 29 checks a leap day, and the March case's fractional
    // seconds are accepted and dropped, leaving 23:59:59. A text without GMT, an unknown month
    // name or an ISO-style date must be rejected.
    const Case cases[] = {
        {"Dec 13 04:35:52 2027 GMT", true, 1828672552},
        {"Jan  1 00:00:00 2035 GMT", true, 2051222400},
        {"Feb 29 12:00:00 2028 GMT", true, 1835438400},
        {"Jan  1 00:00:00 1970 GMT", true, 0},
        {"Mar  1 23:59:59.250 2030 GMT", true, 1898639999},
        {"Dec 13 04:35:52 2027", false, 0},
        {"Foo 13 04:35:52 2027 GMT", false, 0},
        {"2027-12-13 04:35:52", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Starting at -1 makes a parser that reports success without writing its result fail every
        // parsed case, the epoch case included.
        std::int64_t unix = -1;
        EXPECT_EQ(ParseCertificateTime(c.text, unix), c.parsed);
        // The output is checked only on success; a rejected text may leave unix at any value.
        if (c.parsed)
        {
            EXPECT_EQ(unix, c.unix);
        }
    }
    // Formatting goes the other way, year-month-day in UTC, using the same instants as the parse
    // cases.
    EXPECT_EQ(CertificateTimeText(1828672552), "2027-12-13 04:35:52 UTC");
    EXPECT_EQ(CertificateTimeText(1835438400), "2028-02-29 12:00:00 UTC");
    EXPECT_EQ(CertificateTimeText(0), "1970-01-01 00:00:00 UTC");
}

// libcurl hands over names with OpenSSL's escapes: every byte of a non-ASCII
// character as "\XX", a backslash as "\\", a control character as "\0A".
TEST(ServerCertificate, NamesShowTheirCharactersAsThemselves)
{
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case
    {
        const char* why;
        std::string curl;
        std::string shown;
    };
    // Escaped bytes that form a complete UTF-8 character turn into it. An escaped backslash, an
    // escaped control character and an escaped quote stay as written, and a lone trailing
    // backslash is kept. A character cut short after two bytes shows as two kReplacement
    // sequences.
    const Case cases[] = {
        {"Korean", R"(O = \ED\95\9C\EA\B5\AD\EB\B3\91\EC\9B\90, CN = 127.0.0.1)", "O = 한국병원, CN = 127.0.0.1"},
        {"ASCII only", "CN = hwn.invalid", "CN = hwn.invalid"},
        {"an escaped backslash before hex digits", R"(CN = a\\ED)", R"(CN = a\\ED)"},
        {"a control character stays escaped", R"(CN = a\0Ab)", R"(CN = a\0Ab)"},
        {"an escaped quote", R"(O = "a\"b")", R"(O = "a\"b")"},
        {"a character cut short", R"(CN = \ED\95)", "CN = " + kReplacement + kReplacement},
        {"a backslash at the end", "CN = a\\", "CN = a\\"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(CertificateNameText(c.curl), c.shown);
    }
}

TEST(ServerCertificate, WarnsFourteenDaysBeforeTheExpiry)
{
    // A fixed clock, so every expiry below is an exact offset from it.
    const std::int64_t now = 1800000000;
    // An expiry of 0 counts as unknown and must give no warning at all.
    ServerCertificate certificate{"CN = hwn.hospital.local", "CN = Hospital CA", 0};
    EXPECT_EQ(CertificateExpiryWarning(certificate, now), "") << "unknown";

    struct Case
    {
        std::int64_t left;
        const char* expected; // part of the warning, or "" for none
    };
    // The warning starts at exactly 14 days left; one second more gives none. Days are whole days
    // rounded down, so 10 days and an hour reads "in 10 days" and a day and five seconds reads the
    // singular "in 1 day" with a semicolon. Under a day has its own wording, and an expiry at or
    // before now reads "expired on".
    const Case cases[] = {
        {365 * kDay, ""},          {14 * kDay + 1, ""},
        {14 * kDay, "in 14 days"}, {10 * kDay + 3600, "in 10 days"},
        {kDay + 5, "in 1 day;"},   {3600, "in less than a day"},
        {0, "expired on"},         {-3 * kDay, "expired on"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.left);
        certificate.notAfterUnix = now + c.left;
        const std::string warning = CertificateExpiryWarning(certificate, now);
        // Where a warning is due it must also quote subject and issuer and give the expiry in
        // CertificateTimeText's form.
        if (std::string(c.expected).empty())
        {
            EXPECT_EQ(warning, "");
            continue;
        }
        EXPECT_NE(warning.find(c.expected), std::string::npos) << warning;
        EXPECT_NE(warning.find("\"CN = hwn.hospital.local\""), std::string::npos) << warning;
        EXPECT_NE(warning.find("\"CN = Hospital CA\""), std::string::npos) << warning;
        EXPECT_NE(warning.find(CertificateTimeText(certificate.notAfterUnix)), std::string::npos) << warning;
    }
}

TEST(ServerCertificate, ACertificateAboutToExpireIsShownEverywhereAndWarnedAboutOnce)
{
    // The simulator mode whose certificate expires in ten days; its output is attached to
    // failures.
    CHwnSimulator hwn("expiring-soon");
    ASSERT_TRUE(hwn.Start()) << hwn.Output();
    // Points OpenSSL's default trust file at the simulator's CA so the agent's HTTPS calls accept
    // its certificate; the variable stays set for the rest of the process.
    setenv("SSL_CERT_FILE", hwn.CaPath().c_str(), 1);
    CRecordingHost host;
    host.settings["RobotMqttService/port"] = "1";
    host.settings["HwnTcpService/port"] = "0";
    // Directs the HTTP service at the simulator, so the agent's first HTTPS call reaches it.
    host.settings["HwnHttpService/host"] = hwn.ApiUrl();
    host.settings["startService/reconnect"] = "3600";
    CKemvarAgent agent(&host);
    // Registration and the certificate checks run on ticks, so a 30 ms Qt timer drives agent.Tick.
    QTimer ticker;
    ticker.setInterval(30);
    QObject::connect(&ticker, &QTimer::timeout, [&] { agent.Tick(); });

    // Before any call: nothing known, and the status says so.
    EXPECT_FALSE(agent.stats.http.certificate.Known());
    // Until an HTTPS call completes the certificate is unknown: the table says so and no expiry
    // metric series is rendered.
    EXPECT_NE(FormatStatusTable(StatusSnapshot(agent)).find("HWN certificate: not seen yet"), std::string::npos);
    EXPECT_EQ(RenderPrometheusMetrics(agent).find("kemvar_hwn_certificate_expiry_seconds{"), std::string::npos);

    agent.Initialize(); // the first tick registers with HWN: the first HTTPS call
    ticker.start();
    ASSERT_TRUE(WaitUntil([&] { return agent.stats.http.certificate.Known(); }, 20s)) << hwn.Output();

    const ServerCertificate& certificate = agent.stats.http.certificate;
    EXPECT_EQ(certificate.subject, "CN = hwn.invalid");
    EXPECT_EQ(certificate.issuer, "CN = HWN Simulator Test CA");
    // Time left is measured against the real clock; the window accepts an expiry from ten minutes
    // short of ten days to two hours past it.
    const std::int64_t left = certificate.notAfterUnix - UnixNow();
    EXPECT_GT(left, 10 * kDay - 600);
    EXPECT_LT(left, 10 * kDay + 2 * 3600);

    // One line naming it, one warning in HwnHttp and in the general list, one notice.
    EXPECT_EQ(CountContaining(host, "HwnHttp",
                              "certificate : subject \"CN = hwn.invalid\", issuer \"CN = HWN "
                              "Simulator Test CA\", expires "),
              1u);
    EXPECT_EQ(CountContaining(host, "HwnHttp", "warning : HWN's certificate \"CN = hwn.invalid\""), 1u);
    // The same warning goes to the General list too, once, alongside the HwnHttp line.
    EXPECT_EQ(CountContaining(host, "General", "warning : HWN's certificate \"CN = hwn.invalid\""), 1u);
    // Exactly one tray notice, carrying the warning behind the prefix "HWN certificate: ".
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_NE(host.notices[0].find("HWN certificate: HWN's certificate \"CN = hwn.invalid\""), std::string::npos)
        << host.notices[0];
    EXPECT_NE(host.notices[0].find("in 10 days"), std::string::npos) << host.notices[0];

    // The status snapshot carries the certificate fields with days_left in whole days; the table
    // below is formatted from this snapshot.
    const Json::Value status = StatusSnapshot(agent);
    EXPECT_EQ(status["http"]["certificate"]["subject"].asString(), "CN = hwn.invalid");
    EXPECT_EQ(status["http"]["certificate"]["issuer"].asString(), "CN = HWN Simulator Test CA");
    EXPECT_EQ(status["http"]["certificate"]["not_after_unix"].asInt64(), certificate.notAfterUnix);
    EXPECT_EQ(status["http"]["certificate"]["days_left"].asInt64(), 10);
    const std::string table = FormatStatusTable(status);
    EXPECT_NE(table.find("HWN certificate: subject \"CN = hwn.invalid\", issuer \"CN = HWN Simulator Test CA\", "
                         "expires " +
                         CertificateTimeText(certificate.notAfterUnix) + " (in 10 days, renew it!)"),
              std::string::npos)
        << table;
    // The metric's value is the expiry in Unix seconds, labeled issuer before subject and ended by
    // a newline.
    EXPECT_NE(RenderPrometheusMetrics(agent).find(
                  "kemvar_hwn_certificate_expiry_seconds{issuer=\"CN = HWN Simulator Test CA\","
                  "subject=\"CN = hwn.invalid\"} " +
                  std::to_string(certificate.notAfterUnix) + "\n"),
              std::string::npos)
        << RenderPrometheusMetrics(agent);

    // The tick keeps looking, but the warning comes back only a day later.
    SpinFor(300ms);
    // Ticks during the spin still look at the certificate, yet the notice count must not grow.
    EXPECT_EQ(host.notices.size(), 1u);
    // Checking with a clock a day and a minute ahead makes the repeat due: one more notice and one
    // more HwnHttp warning line.
    agent.httpService.CheckCertificateExpiry(UnixNow() + kDay + 60);
    EXPECT_EQ(host.notices.size(), 2u);
    EXPECT_EQ(CountContaining(host, "HwnHttp", "warning : "), 2u);

    // The timer stops first so no tick runs on a shut-down agent.
    ticker.stop();
    agent.Shutdown();
}

TEST(ServerCertificate, AValidCertificateIsShownWithoutAWarning)
{
    // The simulator's "good" certificate, with the same settings except the reconnect one.
    CHwnSimulator hwn("good");
    ASSERT_TRUE(hwn.Start()) << hwn.Output();
    setenv("SSL_CERT_FILE", hwn.CaPath().c_str(), 1);
    CRecordingHost host;
    host.settings["RobotMqttService/port"] = "1";
    host.settings["HwnTcpService/port"] = "0";
    host.settings["HwnHttpService/host"] = hwn.ApiUrl();
    CKemvarAgent agent(&host);
    QTimer ticker;
    ticker.setInterval(30);
    QObject::connect(&ticker, &QTimer::timeout, [&] { agent.Tick(); });
    agent.Initialize();
    ticker.start();
    ASSERT_TRUE(WaitUntil([&] { return agent.stats.http.certificate.Known(); }, 20s)) << hwn.Output();
    // Extra ticks after the certificate is known give any warning time to appear before its
    // absence is checked.
    SpinFor(200ms);
    EXPECT_EQ(CountContaining(host, "HwnHttp", "warning : "), 0u);
    EXPECT_TRUE(host.notices.empty());
    const std::string table = FormatStatusTable(StatusSnapshot(agent));
    // The days-left part ends in " days)" with no renew advice, unlike the expiring case's "(in 10
    // days, renew it!)".
    EXPECT_NE(table.find(" days)\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("renew it!"), std::string::npos) << table;
    ticker.stop();
    agent.Shutdown();
}
