/*
 * Tests CAsyncHttpPost against an HWN simulator on loopback. Each test hands a request to a
 * recording poster, waits until its completion arrives, and compares what the poster reported with
 * what the simulator recorded. One simulator serves the whole suite. Before each test it is
 * cleared of requests, behaviour and answers, and SSL_CERT_FILE is pointed at its CA so TLS
 * verification can succeed. The fixture opens the poster in SetUp and closes it in TearDown. The
 * TLS suite at the end starts a separate simulator for each certificate mode, because each
 * certificate problem needs its own server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include "hwn/http/AsyncHttpPost.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/Wait.h"

namespace
{
// Every flag set. Tests clear single bits from it to see what that one flag changes, e.g.
// kAllFlags & ~kHttpFlagKeepConnection for the calls that must not keep their connection.
constexpr std::uint32_t kAllFlags = kHttpFlagReload | kHttpFlagNoCacheWrite | kHttpFlagSecure |
                                    kHttpFlagKeepConnection | kHttpFlagIgnoreCertCnInvalid;

// A poster that records every completion it is handed.
class CRecordingPost final : public CAsyncHttpPost
{
public:
    // Snapshot of the poster's members taken when OnComplete runs. busyDuringCall lets tests check
    // that the poster still counts as busy inside its own completion (expected 1), while busy
    // reads 0 once the call has returned.
    struct Completion
    {
        int result;
        std::string response;
        std::string errorText;
        int busyDuringCall;
    };

    // Copies response, errorText and busy at call time, so the values seen inside the callback are
    // kept for later checks.
    void OnComplete(int result) override
    {
        completions.push_back({result, response, errorText, busy});
    }

    // Polls through WaitUntil until at least count completions are recorded; false once the limit
    // passes. Tests that reuse the poster clear completions first, so a count of 1 means the new
    // one.
    bool WaitForCompletions(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        return WaitUntil([&] { return completions.size() >= count; }, limit);
    }

    std::vector<Completion> completions;
};

// A loopback port with nothing listening on it.
int ClosedLoopbackPort()
{
    // The server is destroyed when the function returns, so the port the system handed out has no
    // listener afterwards and a connection to it is refused at once.
    QTcpServer server;
    server.listen(QHostAddress("127.0.0.1"), 0);
    return server.serverPort();
}

// Returns the value of the first header with exactly this name (case-sensitive), or the sentinel
// "<absent>" so an empty value can be told apart from a missing header.
std::string HeaderValue(const CHwnSimulator::Request& request, const std::string& name)
{
    for (const auto& [headerName, value] : request.headers)
        if (headerName == name)
            return value;
    return "<absent>";
}

// One simulator (certificate mode "good": its name does not match 127.0.0.1)
// serves every test of the suite; each test starts from a clean slate.
class AsyncHttpPostTest : public ::testing::Test
{
protected:
    // Started once for the suite; a failed start aborts it with the simulator's output.
    static void SetUpTestSuite()
    {
        s_hwn = new CHwnSimulator();
        ASSERT_TRUE(s_hwn->Start()) << s_hwn->Output();
    }

    static void TearDownTestSuite()
    {
        delete s_hwn;
        s_hwn = nullptr;
    }

    // SSL_CERT_FILE names the simulator's CA before any request, so the poster's TLS check trusts
    // it. Clearing requests, behaviour and answers means each test sees only its own requests and
    // the default answer.
    void SetUp() override
    {
        ASSERT_NE(s_hwn, nullptr);
        setenv("SSL_CERT_FILE", s_hwn->CaPath().c_str(), 1);
        ASSERT_TRUE(s_hwn->ClearRequests()) << s_hwn->Output();
        ASSERT_TRUE(s_hwn->SetBehaviour(Json::Value(Json::objectValue)));
        ASSERT_TRUE(s_hwn->ClearAnswer("*"));
        post.Open();
    }

    // Some tests have already closed the poster themselves, so Close runs a second time there.
    void TearDown() override
    {
        post.Close();
    }

    static CHwnSimulator* s_hwn;
    CRecordingPost post;
};

CHwnSimulator* AsyncHttpPostTest::s_hwn = nullptr;
}

TEST_F(AsyncHttpPostTest, SendsHeaderLinesInOrderOnceEachAndTheBodyByteForByte)
{
    // Over 1 MiB, where libcurl would otherwise ask for "Expect: 100-continue".
    std::string body = "{\"TEXT\" : \"환자 안내 메시지\"}";
    // 1100 * 1024 = 1,126,400 filler bytes push the body past 1 MiB (1,048,576).
    body += std::string(1100 * 1024, 'x');
    // An empty value (a company password left empty) is sent as an empty header, not left out.
    const std::vector<std::string> lines = {"Accept: application/json", "X-First: 1", "x-first: again",
                                            "HWN_HWA_HDR_COMP_ID: 727", "HWN_HWA_HDR_COMP_PASS: "};
    ASSERT_TRUE(post.BeginRequest(s_hwn->ApiUrl(), lines, body, kAllFlags));
    ASSERT_TRUE(post.WaitForCompletions(1));
    EXPECT_EQ(post.completions[0].result, 0) << post.completions[0].errorText;

    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->Requests(received));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/api/v1");
    EXPECT_EQ(received[0].body, body);
    std::vector<std::string> names;
    for (const auto& [name, value] : received[0].headers)
        names.push_back(name);
    const std::vector<std::string> expected = {
        "Host", "User-Agent", "Accept", "X-First", "HWN_HWA_HDR_COMP_ID", "HWN_HWA_HDR_COMP_PASS", "Content-Length"};
    // The caller's lines go out in the given order, after Host and User-Agent and before
    // Content-Length. "x-first" differs from "X-First" only in case and is absent, so only the
    // first of such lines is sent. There is no Expect header either.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(HeaderValue(received[0], "HWN_HWA_HDR_COMP_PASS"), "");
    EXPECT_EQ(HeaderValue(received[0], "User-Agent"), "KemvarAgentApp");
    EXPECT_EQ(HeaderValue(received[0], "X-First"), "1");
    EXPECT_EQ(HeaderValue(received[0], "Content-Length"), std::to_string(body.size()));
}

// An empty body still goes out as a recorded POST with Content-Length 0. With no caller lines,
// neither Content-Type nor Accept is added.
TEST_F(AsyncHttpPostTest, SendsAnEmptyBodyAsAPostOfLengthZero)
{
    ASSERT_TRUE(post.BeginRequest(s_hwn->ApiUrl(), {}, "", kAllFlags));
    ASSERT_TRUE(post.WaitForCompletions(1));
    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->Requests(received));
    ASSERT_EQ(received.size(), 1u); // the simulator records POSTs only
    EXPECT_EQ(received[0].body, "");
    EXPECT_EQ(HeaderValue(received[0], "Content-Length"), "0");
    EXPECT_EQ(HeaderValue(received[0], "Content-Type"), "<absent>");
    EXPECT_EQ(HeaderValue(received[0], "Accept"), "<absent>");
}

// Each case sets the simulator's behaviour and answer, then checks several things: a result of 0
// or -1, the response handed over, a non-empty error text on failure, and busy reading 1 inside
// OnComplete and 0 afterwards.
TEST_F(AsyncHttpPostTest, ReportsEachKindOfOutcome)
{
    // Big enough to arrive in many reads.
    std::string bigAnswer = "{\"RESULT\":\"OK\",\"MESSAGE\":\"";
    bigAnswer += std::string(300000, 'a') + "\"}";
    struct Case
    {
        const char* reason;
        Json::Value behaviour;
        std::string rawAnswer; // "" keeps the simulator's own answer
        std::string url;       // "" is the simulator's API URL
        int result;
        bool bodyExpected;
    };
    Json::Value notFound;
    notFound["status"] = 404;
    Json::Value cutShort;
    cutShort["close_mid_answer"] = true;
    std::string plainHttpUrl = s_hwn->ApiUrl();
    plainHttpUrl.replace(0, 5, "http"); // the secure flag still makes it TLS
    // A 404 reports result 0 with an empty response. close_mid_answer makes the simulator drop the
    // connection partway through the big answer, which must give -1.
    const Case cases[] = {
        {"2xx body read whole", Json::Value(Json::objectValue), bigAnswer, "", 0, true},
        {"404 with a body gives an empty answer", notFound, "", "", 0, false},
        {"body cut short is a failure", cutShort, bigAnswer, "", -1, false},
        {"http:// is carried over TLS", Json::Value(Json::objectValue), "{\"RESULT\":\"OK\"}", plainHttpUrl, 0, true},
        {"nothing listening", Json::Value(Json::objectValue), "",
         "https://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/api/v1", -1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        ASSERT_TRUE(s_hwn->SetBehaviour(c.behaviour));
        if (c.rawAnswer.empty())
            ASSERT_TRUE(s_hwn->ClearAnswer("*"));
        else
            ASSERT_TRUE(s_hwn->SetRawAnswer("*", c.rawAnswer));
        // Cleared per case so that completions[0] belongs to this case.
        post.completions.clear();
        ASSERT_TRUE(post.BeginRequest(c.url.empty() ? s_hwn->ApiUrl() : c.url, {}, "{}", kAllFlags));
        ASSERT_TRUE(post.WaitForCompletions(1));
        const auto& done = post.completions[0];
        EXPECT_EQ(done.result, c.result) << done.errorText;
        if (c.result == 0)
            EXPECT_EQ(done.response, c.bodyExpected ? c.rawAnswer : "");
        else
            EXPECT_FALSE(done.errorText.empty());
        EXPECT_EQ(done.busyDuringCall, 1);
        EXPECT_EQ(post.busy, 0);
    }
}

// BeginRequest returns false while a transfer is in flight and leaves body as the first request's.
// The 200 ms spin after the completion gives any wrongly queued second request time to reach the
// simulator, which must still hold exactly one request.
TEST_F(AsyncHttpPostTest, RefusesASecondRequestWhileTheFirstIsCarried)
{
    Json::Value slow;
    slow["delay_ms"] = 300;
    ASSERT_TRUE(s_hwn->SetBehaviour(slow));
    ASSERT_TRUE(post.BeginRequest(s_hwn->ApiUrl(), {}, "{\"N\":1}", kAllFlags));
    EXPECT_FALSE(post.BeginRequest(s_hwn->ApiUrl(), {}, "{\"N\":2}", kAllFlags));
    EXPECT_EQ(post.body, "{\"N\":1}");
    ASSERT_TRUE(post.WaitForCompletions(1));
    SpinFor(std::chrono::milliseconds(200));
    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->Requests(received));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "{\"N\":1}");
    EXPECT_EQ(post.completions.size(), 1u);
}

// With no_answer the server stays silent, so Close has to end a live transfer rather than wait for
// it; it must return within 5 s. No completion may arrive afterwards, and BeginRequest is refused.
TEST_F(AsyncHttpPostTest, ClosingDuringASlowTransferReturnsPromptlyAndDropsTheCompletion)
{
    Json::Value silent;
    silent["no_answer"] = true;
    ASSERT_TRUE(s_hwn->SetBehaviour(silent));
    ASSERT_TRUE(post.BeginRequest(s_hwn->ApiUrl(), {}, "{}", kAllFlags));
    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->WaitForRequests(1, received)); // the transfer is under way

    const auto before = std::chrono::steady_clock::now();
    post.Close();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(5));

    SpinFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(post.completions.empty());
    EXPECT_FALSE(post.BeginRequest(s_hwn->ApiUrl(), {}, "{}", kAllFlags)) << "a closed poster takes nothing";
}

TEST_F(AsyncHttpPostTest, ACompletionWaitingWhenThePosterClosesIsDropped)
{
    // A refused connection ends at once, so both transfers are over while the
    // loop is not running and their completions wait for it; only the closed
    // poster's is lost.
    const std::string refused = "https://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/api/v1";
    CRecordingPost control;
    control.Open();
    ASSERT_TRUE(control.BeginRequest(refused, {}, "{}", kAllFlags));
    ASSERT_TRUE(post.BeginRequest(refused, {}, "{}", kAllFlags));
    // sleep_for blocks without running the event loop, so both completions are pending when
    // post.Close runs; the control poster shows that a pending completion is otherwise delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    post.Close();
    SpinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(control.completions.size(), 1u);
    EXPECT_TRUE(post.completions.empty());
}

TEST_F(AsyncHttpPostTest, APosterClosedFromItsOwnCompletionFinishesThatCallAndTakesNoOther)
{
    // A shutdown can reach the poster while it is handing over a completion
    // (a handler's nested loop): the call still ends in order, and the
    // poster's sockets and timer go only once the handler has returned.
    class CClosingPost final : public CAsyncHttpPost
    {
    public:
        // Close runs inside the completion. busy still reads 1 right after it, and only reads 0
        // once the handler has returned.
        void OnComplete(int result) override
        {
            results.push_back(result);
            Close();
            busyAfterClose = busy;
        }
        std::vector<int> results;
        int busyAfterClose = -1;
    };
    CClosingPost closing;
    closing.Open();
    ASSERT_TRUE(closing.BeginRequest(s_hwn->ApiUrl(), {}, "{}", kAllFlags));
    ASSERT_TRUE(WaitUntil([&] { return !closing.results.empty(); }, std::chrono::seconds(15)));
    // The extra spin gives a second completion time to appear; results must still hold just the
    // single 0.
    SpinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(closing.results, std::vector<int>{0});
    EXPECT_EQ(closing.busyAfterClose, 1);
    EXPECT_EQ(closing.busy, 0);
    EXPECT_FALSE(closing.BeginRequest(s_hwn->ApiUrl(), {}, "{}", kAllFlags));
}

TEST_F(AsyncHttpPostTest, ARequestHandedOverBeforeThePosterOpensIsCarriedOutThen)
{
    // This poster is never opened by the fixture.
    CRecordingPost late;
    // BeginRequest is accepted before Open, but nothing completes until Open; the 100 ms spin
    // shows no completion comes early.
    ASSERT_TRUE(late.BeginRequest(s_hwn->ApiUrl(), {}, "{\"EARLY\":1}", kAllFlags));
    SpinFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(late.completions.empty());
    late.Open();
    ASSERT_TRUE(late.WaitForCompletions(1));
    EXPECT_EQ(late.completions[0].result, 0) << late.completions[0].errorText;
}

TEST_F(AsyncHttpPostTest, KeepsItsConnectionBetweenCallsAndResumesTheTlsSessionOnANewOne)
{
    // Two kept-alive calls share one connection. Without keep-alive each call
    // has its own connection, and the second one resumes the first one's TLS
    // session instead of a full handshake.
    const std::uint32_t closing = kAllFlags & ~kHttpFlagKeepConnection;
    // Two kept-alive calls followed by two calls that close their connection.
    for (const std::uint32_t flags : {kAllFlags, kAllFlags, closing, closing})
    {
        post.completions.clear();
        ASSERT_TRUE(post.BeginRequest(s_hwn->ApiUrl(), {}, "{}", flags));
        ASSERT_TRUE(post.WaitForCompletions(1));
        ASSERT_EQ(post.completions[0].result, 0) << post.completions[0].errorText;
    }
    std::vector<CHwnSimulator::Request> received;
    ASSERT_TRUE(s_hwn->Requests(received));
    ASSERT_EQ(received.size(), 4u);
    // clientPort identifies the TCP connection. Calls 0 and 1 sharing a port show reuse, calls 2
    // and 3 differ, and tlsResumed on call 3 shows its session was resumed.
    EXPECT_EQ(received[1].clientPort, received[0].clientPort) << "the kept connection carries the second call";
    EXPECT_NE(received[3].clientPort, received[2].clientPort) << "a closed connection is not used again";
    EXPECT_TRUE(received[3].tlsResumed);
}

TEST_F(AsyncHttpPostTest, TheEventLoopRunsOnWhileACallLooksUpItsServerAndWaitsForTheAnswer)
{
    // "localhost" needs a name lookup (on libcurl's resolver thread), and the
    // answer comes after 600 ms; meanwhile a 10 ms timer on the same loop
    // keeps firing.
    Json::Value slow;
    slow["delay_ms"] = 600;
    ASSERT_TRUE(s_hwn->SetBehaviour(slow));
    std::string byName = s_hwn->ApiUrl();
    byName.replace(byName.find("127.0.0.1"), 9, "localhost");
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    ASSERT_TRUE(post.BeginRequest(byName, {}, "{}", kAllFlags));
    ASSERT_TRUE(post.WaitForCompletions(1));
    EXPECT_EQ(post.completions[0].result, 0) << post.completions[0].errorText;
    // A 600 ms delay at a 10 ms interval allows about 60 ticks. Requiring only 10 leaves slack,
    // yet still fails if the loop was blocked for the whole call.
    EXPECT_GE(ticks, 10);
}

// Each certificate problem needs its own simulator; the name mismatch is the
// one problem the agent accepts, and only while the flag says so.
TEST(AsyncHttpPostTls, VerifiesChainDatesAndPurposeButMayIgnoreTheName)
{
    struct Case
    {
        const char* certMode;
        std::uint32_t flags;
        bool trustTheCa;
        int result;
    };
    // Only "good" fails once the name check is on, and "matching" passes with it on, so the flag
    // relaxes the name check alone. Expired, untrusted and wrong-purpose certificates fail even
    // with the flag, and so does a good one without the simulator's CA.
    const Case cases[] = {
        {"good", kAllFlags, true, 0},
        {"good", kAllFlags & ~kHttpFlagIgnoreCertCnInvalid, true, -1},
        {"matching", kAllFlags & ~kHttpFlagIgnoreCertCnInvalid, true, 0},
        {"good", kAllFlags, false, -1},
        {"expired", kAllFlags, true, -1},
        {"untrusted", kAllFlags, true, -1},
        {"wrong-purpose", kAllFlags, true, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.certMode) + (c.trustTheCa ? "" : ", system trust store") +
                     ((c.flags & kHttpFlagIgnoreCertCnInvalid) ? "" : ", name checked"));
        // A new simulator per case, in the named certificate mode. With trustTheCa false,
        // SSL_CERT_FILE is unset and the simulator's CA is not named anywhere.
        CHwnSimulator hwn(c.certMode);
        ASSERT_TRUE(hwn.Start()) << hwn.Output();
        if (c.trustTheCa)
            setenv("SSL_CERT_FILE", hwn.CaPath().c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        CRecordingPost post;
        post.Open();
        ASSERT_TRUE(post.BeginRequest(hwn.ApiUrl(), {}, "{}", c.flags));
        ASSERT_TRUE(post.WaitForCompletions(1));
        EXPECT_EQ(post.completions[0].result, c.result) << post.completions[0].errorText;
        if (c.result != 0)
        {
            EXPECT_FALSE(post.completions[0].errorText.empty());
        }
    }
}
