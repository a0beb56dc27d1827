#pragma once

#include <string>

#include <curl/curl.h>
#include <json/value.h>
#include <json/writer.h>

// The company and hospital the bench's agent is set up with
// (kemvar_write_bench_settings in tools/common.sh writes the same).
inline const std::string kBenchCompId = "727";
inline const std::string kBenchCompPw = "727";
inline const std::string kBenchYykId = "29366121";

// The agent's check-patient call to HWN (same URL, header lines and body),
// posted with libcurl's blocking interface on one easy handle kept for the
// object's life, so that the TCP connection and the TLS session carry over
// from one request to the next. Shared by the bench's two HWN references: the
// direct POST and the least relay.
class CCheckPatientPost final
{
public:
    CCheckPatientPost(const std::string& url, const std::string& caFile)
        : m_curl(curl_easy_init())
        , m_body(Body())
    {
        const std::string lines[] = {"Accept: application/json",
                                     "Accept-Charset: utf-8",
                                     "Accept-Language: ko, en-US",
                                     "HWN_HWA_HDR_COMP_ID: " + kBenchCompId,
                                     "HWN_HWA_HDR_COMP_PASS: " + kBenchCompPw,
                                     "HWN_HWA_HDR_YYK_ID: " + kBenchYykId,
                                     "Content-Type:",
                                     "Expect:"};
        for (const std::string& line : lines)
            m_headers = curl_slist_append(m_headers, line.c_str());
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_USERAGENT, "KemvarAgentApp");
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_body.c_str());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_body.size()));
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, AppendBody);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_answer);
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 5000L);
        // The agent accepts a certificate whose name does not match, but checks its chain.
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 0L);
        if (!caFile.empty())
            curl_easy_setopt(m_curl, CURLOPT_CAINFO, caFile.c_str());
    }

    ~CCheckPatientPost()
    {
        curl_easy_cleanup(m_curl);
        curl_slist_free_all(m_headers);
    }

    CCheckPatientPost(const CCheckPatientPost&) = delete;
    CCheckPatientPost& operator=(const CCheckPatientPost&) = delete;

    // One request. Empty on success (a 2xx status), else what went wrong.
    std::string Post()
    {
        m_answer.clear();
        const CURLcode rc = curl_easy_perform(m_curl);
        if (rc != CURLE_OK)
            return curl_easy_strerror(rc);
        long status = 0;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299)
            return "HTTP status " + std::to_string(status);
        return {};
    }

    // The check-patient request with the common members at their default settings.
    static std::string Body()
    {
        Json::Value request(Json::objectValue);
        request["_COMP_ID"] = kBenchCompId;
        request["_COMP_PASS"] = kBenchCompPw;
        request["_YYK_ID"] = kBenchYykId;
        request["_PLATFORM_ID"] = "KEMVAR";
        request["AGT_GB"] = "YYK";
        request["_API_NAME"] = "RBT_CheckPatient";
        request["PAT_ID"] = "11122233";
        request["PAT_NM"] = "";
        Json::StreamWriterBuilder builder;
        builder["emitUTF8"] = true;
        return Json::writeString(builder, request);
    }

    // HWN's answer to the last request.
    const std::string& Answer() const { return m_answer; }

    // Connections the last request had to open (0 when the kept one carried it).
    long NewConnections() const
    {
        long connections = 0;
        curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &connections);
        return connections;
    }

private:
    static std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* answer)
    {
        static_cast<std::string*>(answer)->append(data, size * count);
        return size * count;
    }

    CURL* const m_curl;
    curl_slist* m_headers = nullptr;
    const std::string m_body;
    std::string m_answer;
};
