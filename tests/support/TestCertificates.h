#pragma once

#include <chrono>
#include <memory>
#include <string>

class QTemporaryDir;

// Certificates for TLS tests, made at test time with the `openssl` command
// line tool in a temporary directory that goes with the object:
//
//     CTestCertificates certificates;
//     ASSERT_TRUE(certificates.MakeAuthorities()) << certificates.Error();
//     ASSERT_TRUE(certificates.Issue("broker", "IP:127.0.0.1,DNS:localhost")) << certificates.Error();
//     // certificates.CaPath(), .CertPath("broker"), .KeyPath("broker")
//
// Keys are P-256 and not encrypted; files are readable by everyone, so that a
// broker that drops to its own user can read them. Every subject names a
// Korean organisation, so that names are seen beyond ASCII.
class CTestCertificates final
{
public:
    CTestCertificates();
    ~CTestCertificates();

    CTestCertificates(const CTestCertificates&) = delete;
    CTestCertificates& operator=(const CTestCertificates&) = delete;

    // Two unrelated self-signed authorities: "ca" (the one clients are told
    // to trust) and "other-ca" (one they are not).
    bool MakeAuthorities();
    // A certificate named `name`, signed by "ca", for a TLS server (or, with
    // `client`, a TLS client) with these subjectAltName entries, valid from
    // `notBefore` to `notAfter` relative to now (negative = in the past).
    bool Issue(const std::string& name, const std::string& subjectAltNames,
               std::chrono::hours notBefore = std::chrono::hours(-24),
               std::chrono::hours notAfter = std::chrono::hours(24 * 365), bool client = false);

    std::string CaPath() const { return PemPath("ca"); }
    std::string OtherCaPath() const { return PemPath("other-ca"); }
    std::string CertPath(const std::string& name) const { return PemPath(name); }
    std::string KeyPath(const std::string& name) const;
    std::string Directory() const;
    const std::string& Error() const { return m_error; }

private:
    bool RunOpenSsl(const std::string& arguments);
    std::string PemPath(const std::string& name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::string m_error;
};
