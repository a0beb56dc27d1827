#pragma once

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "hwn/http/ServerCertificate.h"

// The certificate of the server a libcurl transfer talked to. libcurl
// gathers it only when the transfer makes a new TLS handshake: a transfer on
// a reused connection reports none, and the last one read stays valid.

// Before a transfer: asks libcurl to keep the peer's certificate chain
// (CURLOPT_CERTINFO; to be set again after every curl_easy_reset).
void RequestServerCertificate(CURL* curl);

// A subject or issuer as libcurl gives it ("O = \ED\95\9C..., CN = hwn"),
// with the characters OpenSSL escaped byte by byte as themselves; other
// escapes stay. Always valid UTF-8.
std::string CertificateNameText(std::string_view name);

// Once per completed transfer: the server's own certificate (the first of the
// chain) into `certificate`. False, leaving it alone, when the transfer made
// no new handshake or the information cannot be read.
bool ReadServerCertificate(CURL* curl, ServerCertificate& certificate);
