#pragma once

#include <string>

class CHwnHttpPost;

// What an HWN poster reports to its owner, the HTTP service. Both operations
// are called on the agent's thread.
class CHwnHttpPostCallback
{
public:
    virtual ~CHwnHttpPostCallback() = default;

    // A request was taken by the poster and its transfer started (`text` is
    // the request's JSON text) or refused (`text` is "http request error").
    virtual void OnRequest(CHwnHttpPost* post, const std::string& text) = 0;
    // A call ended. result 0: `text` is HWN's answer body (empty for a non-2xx
    // status); otherwise the transfer failed and `text` says why.
    virtual void OnResponse(CHwnHttpPost* post, int result, const std::string& text) = 0;
    // A call ended with an answer that is not meant for the agent (it opens
    // with HWN's begin marker) and is dropped without a log line.
    virtual void OnAnswerDropped(CHwnHttpPost*) {}
};
