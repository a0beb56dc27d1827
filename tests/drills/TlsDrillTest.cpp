// TLS towards HWN: the chain, the dates and the purpose of HWN's certificate
// are checked, its host name is not. A refused certificate must show in the
// HwnHttp log as a "response fail" that names the problem, and HWN must not
// have received anything: the request carries the company password.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <QTimer>

#include "core/KemvarAgent.h"
#include "tests/support/HwnSimulator.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

TEST(TlsDrill, RefusesUntrustedExpiredAndWrongPurposeCertificatesButAcceptsAnotherName)
{
    struct Case
    {
        const char* certMode;
        bool refused;
        const char* problem; // in the "response fail" line, in OpenSSL's words
    };
    const Case cases[] = {
        {"untrusted", true, "self-signed certificate"},
        {"expired", true, "certificate has expired"},
        {"wrong-purpose", true, "unsuitable certificate purpose"},
        {"mismatch-ok", false, nullptr},
        {"good", false, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.certMode);
        CHwnSimulator hwn(c.certMode);
        ASSERT_TRUE(hwn.Start()) << hwn.Output();
        setenv("SSL_CERT_FILE", hwn.CaPath().c_str(), 1);

        CRecordingHost host;
        host.settings["RobotMqttService/port"] = "1";
        host.settings["HwnTcpService/port"] = "0";
        host.settings["HwnHttpService/host"] = hwn.ApiUrl();
        CKemvarAgent agent(&host);
        agent.Initialize();
        agent.serviceStarted = true;
        Json::Value request;
        request["id"] = "request/checkPatient";
        request["timestamp"] = "t";
        request["correlationId"] = c.certMode;
        request["request"]["patId"] = "11122233";
        agent.BroadcastMqttMessage("server/checkPatient", request);

        std::string outcome;
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const std::string& line : host.LinesOf("HwnHttp"))
                    if (line.rfind("response", 0) == 0)
                        outcome = line;
                return !outcome.empty();
            },
            20s));
        std::vector<CHwnSimulator::Request> received;
        ASSERT_TRUE(hwn.Requests(received));
        if (c.refused)
        {
            EXPECT_EQ(outcome.rfind("response fail : ", 0), 0u) << outcome;
            EXPECT_NE(outcome.find(c.problem), std::string::npos) << outcome;
            EXPECT_TRUE(received.empty()) << "HWN received a request over a connection the agent refused";
        }
        else
        {
            EXPECT_EQ(outcome.rfind("response : {", 0), 0u) << outcome;
            EXPECT_EQ(received.size(), 1u);
        }
        agent.Shutdown();
    }
}
