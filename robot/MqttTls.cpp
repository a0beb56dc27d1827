/*
 * Builds the OpenSSL client context that libmosquitto uses towards the robot's broker, and turns
 * failed handshakes and CONNACK refusals into reasons an operator can read. CreateMqttTlsContext
 * loads the trust store, the client certificate and its key, sets the peer and host checks, and
 * installs VerifyChain. VerifyChain writes each chain check's outcome into the caller's
 * MqttTlsVerifyResult. After a failed handshake, ClassifyTlsFailure reads that result back, so the
 * same object links the two. Setup errors are collected from OpenSSL's per-thread error queue.
 */
#include "robot/MqttTls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/TextEncoding.h"

namespace
{
// OpenSSL's queued errors as one text, oldest first; empties the queue.
std::string OpenSslErrors()
{
    std::string text;
    // ERR_get_error pops the oldest code and returns 0 once the queue is empty, which ends the
    // loop.
    while (const unsigned long code = ERR_get_error())
    {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    // An empty queue still yields a text, so a caller's "...: " message never ends blank.
    return text.empty() ? std::string("unknown OpenSSL error") : text;
}

// A file that cannot be opened is named with the system's reason, which says
// more than OpenSSL's "system library" line.
bool Readable(const std::string& path, std::string& error, const char* key)
{
    // The file is opened only to learn whether it can be read, then closed at once; errno is read
    // right after the failed open.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
    {
        error = std::string("cannot read ") + key + " " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    return true;
}

// An encrypted key would make OpenSSL ask on the terminal, which an agent
// without one would wait on for ever: no passphrase is ever given.
int NoPassphrase(char*, int, int, void*)
{
    // Returning 0 reports an empty passphrase, so loading an encrypted key fails instead of
    // prompting.
    return 0;
}

// A certificate's subject as "O = 시험 병원, CN = broker": the form HWN's
// certificate is shown in, with every character as itself (control
// characters stay escaped).
std::string SubjectText(X509* certificate)
{
    BIO* out = BIO_new(BIO_s_mem());
    if (!out)
        return {};
    // Removing ASN1_STRFLGS_ESC_MSB from the one-line form leaves bytes above 0x7F unescaped, so
    // UTF-8 names arrive as their own bytes.
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so its length bounds the view; a non-positive
    // length gives an empty text.
    const long size = BIO_get_mem_data(out, &data);
    std::string text = DecodeWireText(std::string_view(data, size > 0 ? static_cast<std::size_t>(size) : 0));
    // The BIO is freed only after its bytes are copied into text, because data points into it.
    BIO_free(out);
    return text;
}

// Takes the place of OpenSSL's own chain check. It runs the standard verification, including any
// host or IP check set on the context's parameters, and records the outcome in the
// MqttTlsVerifyResult passed as arg. Returning the verification's result keeps OpenSSL's accept or
// reject decision unchanged.
int VerifyChain(X509_STORE_CTX* store, void* arg)
{
    const int ok = X509_verify_cert(store);
    auto* result = static_cast<MqttTlsVerifyResult*>(arg);
    result->error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(store);
    // Cleared on every check so that a subject from an earlier failed handshake does not stay
    // attached to a later success.
    result->subject.clear();
    if (ok != 1)
    {
        // The current certificate is the one verification stopped at, so the refusal names the
        // certificate that was rejected.
        if (X509* certificate = X509_STORE_CTX_get_current_cert(store))
            result->subject = SubjectText(certificate);
    }
    return ok;
}
}

ssl_ctx_st* CreateMqttTlsContext(const MqttTlsSettings& settings, MqttTlsVerifyResult* verifyResult, std::string& error)
{
    // Clearing the queue first keeps older failures on this thread out of this context's error
    // messages.
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
    {
        error = "cannot create a TLS context: " + OpenSslErrors();
        return nullptr;
    }
    // Every failure after creation goes through here, so the half-built context is freed and null
    // is returned.
    const auto fail = [&](const std::string& text) -> ssl_ctx_st*
    {
        error = text;
        SSL_CTX_free(context);
        return nullptr;
    };

    // A broker that offers only TLS 1.0 or 1.1 fails the handshake.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(context, NoPassphrase);

    // With ca-file set, only that bundle is trusted, because the system's default locations are
    // loaded only in this branch.
    if (settings.caFile.empty())
    {
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            return fail("cannot load the system's trust store: " + OpenSslErrors());
    }
    else
    {
        if (!Readable(settings.caFile, error, "ca-file"))
            return fail(error);
        if (SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr) != 1)
            return fail("cannot load ca-file " + settings.caFile + ": " + OpenSslErrors());
    }

    // A key without a certificate is a settings error. A certificate without a key makes the key
    // be read from the certificate file, as one PEM that holds both.
    if (settings.certFile.empty() && !settings.keyFile.empty())
        return fail("key-file " + settings.keyFile + " is set without cert-file");
    if (!settings.certFile.empty())
    {
        const std::string keyFile = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
        if (!Readable(settings.certFile, error, "cert-file") || !Readable(keyFile, error, "key-file"))
            return fail(error);
        if (SSL_CTX_use_certificate_chain_file(context, settings.certFile.c_str()) != 1)
            return fail("cannot load cert-file " + settings.certFile + ": " + OpenSslErrors());
        // Built once because a mismatch reported while loading and one found by the later check
        // give the same text.
        const std::string mismatch = "key-file " + keyFile + " does not belong to cert-file " + settings.certFile;
        if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        {
            // The key is checked against the certificate as it is loaded.
            const unsigned long last = ERR_peek_last_error();
            // The reason is read with a peek before OpenSslErrors empties the queue; reversing the
            // two steps would lose it.
            const bool wrongKey =
                ERR_GET_LIB(last) == ERR_LIB_X509 && ERR_GET_REASON(last) == X509_R_KEY_VALUES_MISMATCH;
            const std::string errors = OpenSslErrors();
            if (wrongKey)
                return fail(mismatch);
            return fail("cannot load key-file " + keyFile + " (an encrypted key is not supported): " + errors);
        }
        // Catches a key that loaded but does not pair with the certificate, if loading did not
        // already report it.
        if (SSL_CTX_check_private_key(context) != 1)
            return fail(mismatch);
    }

    // With SSL_VERIFY_PEER, a client aborts the handshake when the broker's certificate fails
    // verification.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (settings.verifyHost)
    {
        X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
        // An address is compared with the certificate's IP entries, a name
        // with its DNS entries (or, without any, its common name).
        if (X509_VERIFY_PARAM_set1_ip_asc(parameters, settings.host.c_str()) != 1)
        {
            // set1_ip_asc succeeds only for text that parses as an address, so a host reaching
            // this line is a name. Partial wildcards such as "b*.example.org" are then not
            // accepted.
            X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // A length of 0 makes OpenSSL take the name's length from its terminating NUL.
            if (X509_VERIFY_PARAM_set1_host(parameters, settings.host.c_str(), 0) != 1)
                return fail("cannot check the broker's name " + settings.host + ": " + OpenSslErrors());
        }
    }
    // VerifyChain gets verifyResult as its arg on every handshake made with this context, so the
    // pointer must stay valid while the context is in use.
    SSL_CTX_set_cert_verify_callback(context, VerifyChain, verifyResult);
    // Successful calls can leave entries in the queue; clearing it keeps them out of later error
    // text on this thread.
    ERR_clear_error();
    return context;
}

void ReleaseMqttTlsContext(ssl_ctx_st* context)
{
    // SSL_CTX_free drops one reference; the context lives on while another holder keeps its own
    // reference.
    SSL_CTX_free(context);
}

MqttRefusal ClassifyTlsFailure(const MqttTlsVerifyResult& verifyResult, const std::string& libraryError)
{
    // X509_V_OK also stands when VerifyChain never ran, because the result starts at 0. The
    // handshake then failed outside the chain check, and the library's text is the only detail
    // available.
    if (verifyResult.error == X509_V_OK)
    {
        return {"tls handshake failed",
                libraryError.empty() ? std::string("the connection ended during the TLS handshake") : libraryError};
    }
    // For example, an expired certificate gives "certificate has expired, certificate O = ..., CN
    // = broker" inside the expired line.
    std::string detail = X509_verify_cert_error_string(verifyResult.error);
    if (!verifyResult.subject.empty())
        detail += ", certificate " + verifyResult.subject;
    // Only validity dates and name mismatches get reasons of their own. Every other code, such as
    // an unknown issuer or a self-signed certificate, is reported as untrusted.
    switch (verifyResult.error)
    {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return {"expired", "the broker's certificate has expired (" + detail + ")"};
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return {"not yet valid", "the broker's certificate is not valid yet (" + detail + ")"};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return {"wrong host", "the broker's certificate does not name the configured host (" + detail + ")"};
    default:
        return {"untrusted", "the broker's certificate is not trusted (" + detail + ")"};
    }
}

// Codes 1 to 5 follow MQTT 3.1.1's CONNACK return codes; each detail ends with the broker's own
// wording.
MqttRefusal ClassifyConnackRefusal(int returnCode, const std::string& username, const std::string& brokerText)
{
    const std::string said = " (broker: " + brokerText + ")";
    switch (returnCode)
    {
    case 1:
        return {"protocol refused", "the broker does not speak MQTT 3.1.1" + said};
    case 2:
        return {"client id refused", "the broker refused the client-id" + said};
    case 3:
        return {"broker unavailable", "the broker is not taking connections" + said};
    case 4:
    // Code 4 (bad user name or password) and code 5 (not authorised) are treated alike; the
    // wording depends only on whether a username is configured.
    case 5:
        // Mosquitto answers a wrong password with 5 ("not authorised").
        if (username.empty())
            return {"not authorised", "the broker wants a username and password" + said};
        return {"bad credentials", "the broker refused username \"" + username + "\" with its password" + said};
    default:
        // Any other code is shown by its number; for example, 7 gives "CONNACK 7 (broker: ...)".
        return {"refused", "CONNACK " + std::to_string(returnCode) + said};
    }
}
