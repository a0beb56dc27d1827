#pragma once

#include <cstdint>
#include <string>

// The certificate HWN's server presented: what an operator needs to see
// before it expires (read from libcurl by CurlCertificate.h).
struct ServerCertificate
{
    std::string subject; // as OpenSSL prints it, e.g. "CN = hwn.hospital.local"
    std::string issuer;
    std::int64_t notAfterUnix = 0; // expiry, seconds since 1970 (UTC); 0 = unknown

    bool Known() const { return notAfterUnix != 0; }
    bool operator==(const ServerCertificate& other) const
    {
        return subject == other.subject && issuer == other.issuer && notAfterUnix == other.notAfterUnix;
    }
    bool operator!=(const ServerCertificate& other) const { return !(*this == other); }
};

// How long before the expiry the operator is warned.
inline constexpr int kCertificateWarningDays = 14;

// "Dec 13 04:35:52 2027 GMT" (OpenSSL's ASN1_TIME_print form, as libcurl
// reports "Expire date") to seconds since 1970; false for anything else.
bool ParseCertificateTime(const std::string& text, std::int64_t& unixSeconds);

// "2027-12-13 04:35:52 UTC".
std::string CertificateTimeText(std::int64_t unixSeconds);

// Whole days from `nowUnix` to the expiry, rounded down; negative once expired.
std::int64_t CertificateDaysLeft(const ServerCertificate& certificate, std::int64_t nowUnix);

// The warning for an operator when `certificate` expires within
// kCertificateWarningDays of `nowUnix`, or has expired; "" otherwise (and for
// an unknown certificate).
std::string CertificateExpiryWarning(const ServerCertificate& certificate, std::int64_t nowUnix);
