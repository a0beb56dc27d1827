/*
 * Makes a throwaway authority and leaf certificates by running the openssl tool in a temporary
 * directory the object owns. MakeAuthorities must run first: it creates both self-signed
 * authorities and the config, index and serial files that the `openssl ca` step of Issue reads
 * from the same directory. Every failing step leaves its text in m_error and returns false.
 */
#include "tests/support/TestCertificates.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace
{
const char* const kKeyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
// Each openssl run gets 30 seconds; one still running then counts as failed.
constexpr int kOpenSslLimitMs = 30000;

// `openssl ca` is the one signing command of OpenSSL 3.0 that takes explicit
// start and end dates, which an expired certificate needs.
const char* const kCaConfig = "[ca]\n"
                              "default_ca = test\n"
                              "[test]\n"
                              "database = index.txt\n"
                              "new_certs_dir = .\n"
                              "serial = serial\n"
                              "default_md = sha256\n"
                              "policy = any\n"
                              "unique_subject = no\n"
                              "[any]\n"
                              "organizationName = optional\n"
                              "commonName = supplied\n";

// Turns an offset from now into the UTC form yyyyMMddHHmmssZ that `openssl ca` takes; an offset of
// -24 hours gives this same clock time one day earlier.
std::string AsnTime(std::chrono::hours offset)
{
    const QDateTime moment = QDateTime::currentDateTimeUtc().addSecs(
        static_cast<qint64>(std::chrono::duration_cast<std::chrono::seconds>(offset).count()));
    return moment.toString(QStringLiteral("yyyyMMddHHmmss")).toStdString() + "Z";
}

bool WriteFile(const QString& path, const std::string& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A write error and a short write both count as failure.
    return file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}
}

CTestCertificates::CTestCertificates()
    : m_dir(std::make_unique<QTemporaryDir>())
{
    // The broker may run as its own user: it must be able to reach the files.
    QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                             QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther);
}

CTestCertificates::~CTestCertificates() = default;

std::string CTestCertificates::Directory() const
{
    return m_dir->path().toStdString();
}

std::string CTestCertificates::PemPath(const std::string& name) const
{
    return m_dir->filePath(QString::fromStdString(name + ".pem")).toStdString();
}

std::string CTestCertificates::KeyPath(const std::string& name) const
{
    return m_dir->filePath(QString::fromStdString(name + ".key")).toStdString();
}

bool CTestCertificates::RunOpenSsl(const std::string& arguments)
{
    QProcess openssl;
    // Running in the temporary directory lets bare names such as ca.cnf, ca.key and index.txt
    // resolve there.
    openssl.setWorkingDirectory(m_dir->path());
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // splitCommand keeps a double-quoted -subj value with spaces as one argument.
    openssl.start(QStringLiteral("openssl"), QProcess::splitCommand(QString::fromStdString(arguments)));
    // A timeout, a crash and a nonzero exit all fail; the error keeps openssl's merged output for
    // the test to print.
    if (!openssl.waitForFinished(kOpenSslLimitMs) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0)
    {
        m_error = "openssl " + arguments + " failed: " + openssl.errorString().toStdString() + "\n" +
                  openssl.readAll().toStdString();
        return false;
    }
    return true;
}

bool CTestCertificates::MakeAuthorities()
{
    if (!m_dir->isValid())
    {
        m_error = "no temporary directory for the certificates";
        return false;
    }
    for (const char* name : {"ca", "other-ca"})
    {
        if (!RunOpenSsl(std::string("req -x509 ") + kKeyOptions + " -keyout " + name + ".key -out " + name +
                        ".pem -days 3650 -utf8 -subj \"/O=시험 병원/CN=Kemvar test " + name +
                        "\" -addext basicConstraints=critical,CA:TRUE"
                        " -addext keyUsage=critical,keyCertSign,cRLSign"))
            return false;
    }
    // unique_subject = no in ca.cnf lets the same name be signed again; the empty index and the
    // hex serial are the records each signing adds to and advances.
    if (!WriteFile(m_dir->filePath(QStringLiteral("ca.cnf")), kCaConfig) ||
        !WriteFile(m_dir->filePath(QStringLiteral("index.txt")), "") ||
        !WriteFile(m_dir->filePath(QStringLiteral("serial")), "1000\n"))
    {
        m_error = "cannot write the CA's files";
        return false;
    }
    return true;
}

bool CTestCertificates::Issue(const std::string& name, const std::string& subjectAltNames, std::chrono::hours notBefore,
                              std::chrono::hours notAfter, bool client)
{
    // The [leaf] section makes a non-CA certificate for server or client use; the subjectAltName
    // line is left out when the string is empty.
    const std::string extensions = std::string("[leaf]\n"
                                               "basicConstraints = CA:FALSE\n"
                                               "keyUsage = critical,digitalSignature,keyEncipherment\n") +
                                   "extendedKeyUsage = " + (client ? "clientAuth" : "serverAuth") + "\n" +
                                   (subjectAltNames.empty() ? "" : "subjectAltName = " + subjectAltNames + "\n");
    if (!WriteFile(m_dir->filePath(QString::fromStdString(name + ".ext")), extensions))
    {
        m_error = "cannot write the extensions of " + name;
        return false;
    }
    // A new key and request are made each time, so issuing a name again replaces its key and
    // certificate.
    if (!RunOpenSsl(std::string("req -new ") + kKeyOptions + " -keyout " + name + ".key -out " + name +
                    ".csr -utf8 -subj \"/O=시험 병원/CN=" + name + "\""))
        return false;
    // Signs only with "ca", so a leaf chains to CaPath and never to OtherCaPath; explicit start
    // and end dates let a negative notAfter make an expired certificate.
    if (!RunOpenSsl("ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in " + name + ".csr -out " + name +
                    ".pem -notext -startdate " + AsnTime(notBefore) + " -enddate " + AsnTime(notAfter) + " -extfile " +
                    name + ".ext -extensions leaf"))
        return false;
    // Readable by a broker that runs as its own user.
    QFile::setPermissions(QString::fromStdString(KeyPath(name)), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                     QFileDevice::ReadOther | QFileDevice::ReadGroup);
    return true;
}
