#pragma once

#include <string>

struct ssl_ctx_st;

// TLS towards the robot's broker: the agent builds the TLS context itself (so
// that a refused certificate can be told apart: untrusted, expired, wrong
// host) and hands it to libmosquitto, which uses it as it is.

struct MqttTlsSettings
{
    std::string caFile;   // PEM bundle to trust; empty = the system's trust store
    std::string certFile; // client certificate (PEM, may hold the chain); empty = none
    std::string keyFile;  // its private key (PEM, not encrypted); empty = in certFile
    bool verifyHost = true;
    std::string host; // the broker's name or address as configured, checked when verifyHost
};

// What the chain check found at the last handshake; written by the context's
// verification hook, read after libmosquitto reports a TLS error.
struct MqttTlsVerifyResult
{
    int error = 0; // X509_V_OK, or the X509_V_ERR_* code of the refusal
    std::string subject;

    void Clear() { *this = MqttTlsVerifyResult(); }
};

// A new client TLS context (TLS 1.2 or later, the broker's certificate always
// verified, its name too when verifyHost) that records each verification in
// `verifyResult`, which must outlive the context. Null, with `error` naming
// the file and OpenSSL's reason, when a file cannot be loaded.
ssl_ctx_st* CreateMqttTlsContext(const MqttTlsSettings& settings, MqttTlsVerifyResult* verifyResult,
                                 std::string& error);
// Drops the caller's reference (libmosquitto keeps its own).
void ReleaseMqttTlsContext(ssl_ctx_st* context);

// A refused connection in the operator's words: `reason` is one of
// "untrusted", "expired", "not yet valid", "wrong host", "bad credentials",
// "not authorised", "client id refused", "broker unavailable",
// "tls handshake failed", "tls settings"; `detail` says more.
struct MqttRefusal
{
    std::string reason;
    std::string detail;

    bool Empty() const { return reason.empty(); }
    std::string Text() const { return detail.empty() ? reason : reason + ": " + detail; }
};

// The refusal for a failed handshake: from the verification result when the
// chain check failed, else from OpenSSL's error text as libmosquitto logged it.
MqttRefusal ClassifyTlsFailure(const MqttTlsVerifyResult& verifyResult, const std::string& libraryError);

// The refusal for a CONNACK return code other than 0 (MQTT 3.1.1).
// `username` is the configured user name ("" when none is sent).
MqttRefusal ClassifyConnackRefusal(int returnCode, const std::string& username, const std::string& brokerText);
