/*
 * Reads the certificate libcurl collected for a transfer. For the first certificate in the chain,
 * libcurl gives "Name:value" lines, and the subject, issuer and expiry are taken from those lines.
 * In names, escaped high bytes are turned back into raw bytes before the text is decoded. The
 * caller's copy is replaced only when the result is Known. RequestServerCertificate must be set on
 * the handle before the transfer, or there is nothing to read.
 */
#include "hwn/http/CurlCertificate.h"

#include <cstring>

#include "core/TextEncoding.h"

namespace
{
const char* const kSubjectField = "Subject:";
const char* const kIssuerField = "Issuer:";
const char* const kExpireField = "Expire date:";

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
}

void RequestServerCertificate(CURL* curl)
{
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
}

std::string CertificateNameText(std::string_view name)
{
    std::string bytes;
    bytes.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        // A lone backslash at the very end is copied as it is, so the ++i below never reads past
        // the end.
        if (name[i] != '\\' || i + 1 >= name.size())
        {
            bytes += name[i];
            continue;
        }
        const int high = i + 2 < name.size() ? HexDigitValue(name[i + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(name[i + 2]) : -1;
        // Only escapes of bytes 0x80 and above become raw bytes: "\C3\A9" gives 0xC3 0xA9, while
        // "\0A" has high 0 and stays as text.
        if (low >= 0 && high >= 8)
        {
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
        }
        // Any other escape ("\\", "\"", a control character's "\0A") stays
        // as it is, and so does the character after its backslash.
        bytes += name[i];
        bytes += name[++i];
    }
    return DecodeWireText(bytes);
}

bool ReadServerCertificate(CURL* curl, ServerCertificate& certificate)
{
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs <= 0 ||
        !info->certinfo)
        return false;
    // The fields are read into a local, so a read that is only partly complete leaves the caller's
    // last known certificate untouched.
    ServerCertificate read;
    for (const curl_slist* field = info->certinfo[0]; field; field = field->next)
    {
        const char* data = field->data;
        if (StartsWith(data, kSubjectField))
            read.subject = CertificateNameText(data + std::strlen(kSubjectField));
        else if (StartsWith(data, kIssuerField))
            read.issuer = CertificateNameText(data + std::strlen(kIssuerField));
        else if (StartsWith(data, kExpireField))
            ParseCertificateTime(data + std::strlen(kExpireField), read.notAfterUnix);
    }
    if (!read.Known())
        return false;
    certificate = read;
    return true;
}
