#include "hwn/http/CurlCertificate.h"

#include <cstring>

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

bool ReadServerCertificate(CURL* curl, ServerCertificate& certificate)
{
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs <= 0 ||
        !info->certinfo)
        return false;
    ServerCertificate read;
    for (const curl_slist* field = info->certinfo[0]; field; field = field->next)
    {
        const char* data = field->data;
        if (StartsWith(data, kSubjectField))
            read.subject = data + std::strlen(kSubjectField);
        else if (StartsWith(data, kIssuerField))
            read.issuer = data + std::strlen(kIssuerField);
        else if (StartsWith(data, kExpireField))
            ParseCertificateTime(data + std::strlen(kExpireField), read.notAfterUnix);
    }
    if (!read.Known())
        return false;
    certificate = read;
    return true;
}
