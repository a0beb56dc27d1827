#pragma once

#include <curl/curl.h>

#include "hwn/http/ServerCertificate.h"

// The certificate of the server a libcurl transfer talked to. libcurl
// gathers it only when the transfer makes a new TLS handshake: a transfer on
// a reused connection reports none, and the last one read stays valid.

// Before a transfer: asks libcurl to keep the peer's certificate chain
// (CURLOPT_CERTINFO; to be set again after every curl_easy_reset).
void RequestServerCertificate(CURL* curl);

// Once per completed transfer: the server's own certificate (the first of the
// chain) into `certificate`. False, leaving it alone, when the transfer made
// no new handshake or the information cannot be read.
bool ReadServerCertificate(CURL* curl, ServerCertificate& certificate);
