#include "hwn/http/HwnHttpPost.h"

#include <cstring>
#include <vector>

#include "core/TextEncoding.h"
#include "hwn/http/HwnHttpPostCallback.h"

namespace
{
// HWN sends this in place of an answer meant for another kind of client; the
// agent has nothing to read in such a body.
const char* const kBeginMarker = "<_HWN_DATA_BOF_V00_C00_>";

const char* const kRequestRefused = "http request error";

constexpr std::uint32_t kRequestFlags = kHttpFlagReload | kHttpFlagNoCacheWrite | kHttpFlagSecure |
                                        kHttpFlagKeepConnection | kHttpFlagIgnoreCertCnInvalid;
}

CHwnHttpPost::CHwnHttpPost(CHwnHttpPostCallback* callback)
    : callback(callback)
{
}

void CHwnHttpPost::Start(const std::string& host, const std::string& compId, const std::string& compPw,
                         const std::string& yykId)
{
    this->host = host;
    this->compId = compId;
    this->compPw = compPw;
    this->yykId = yykId;
    Open();
}

bool CHwnHttpPost::Post(const std::string& text)
{
    const std::vector<std::string> headerLines = {
        "Accept: application/json",
        "Accept-Charset: utf-8",
        "Accept-Language: ko, en-US",
        "HWN_HWA_HDR_COMP_ID: " + compId,
        "HWN_HWA_HDR_COMP_PASS: " + compPw,
        "HWN_HWA_HDR_YYK_ID: " + yykId,
    };
    const bool accepted = BeginRequest(host, headerLines, text, kRequestFlags);
    callback->OnRequest(this, accepted ? text : kRequestRefused);
    return accepted;
}

void CHwnHttpPost::OnComplete(int result)
{
    if (result != 0)
    {
        callback->OnResponse(this, result, errorText);
        return;
    }
    // A body that opens with the marker is dropped without a trace; the task
    // waiting for it runs into its deadline.
    const std::size_t markerLength = std::strlen(kBeginMarker);
    if (response.size() >= markerLength && response.compare(0, markerLength, kBeginMarker) == 0)
    {
        callback->OnAnswerDropped(this);
        return;
    }
    // HWN's bodies as text: up to a NUL byte, and bytes that are not UTF-8
    // become U+FFFD, so nothing malformed reaches a task, a log line, the
    // journal or the robot.
    if (!refusedBody.empty())
        refusedBody = DecodeWireText(refusedBody);
    callback->OnResponse(this, 0, DecodeWireText(response));
}
