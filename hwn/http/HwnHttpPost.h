#pragma once

#include <string>

#include "hwn/http/AsyncHttpPost.h"

class CHwnHttpPostCallback;

// A poster for HWN's API: every request is a POST of JSON text to `host`
// with HWN's header lines; answers go to the callback.
class CHwnHttpPost final : public CAsyncHttpPost
{
public:
    explicit CHwnHttpPost(CHwnHttpPostCallback* callback);

    // Keeps the connection settings and opens the poster.
    void Start(const std::string& host, const std::string& compId, const std::string& compPw,
               const std::string& yykId);
    // Starts the POST of the request text (UTF-8 JSON); reports the outcome
    // of the hand-over through OnRequest. False when the poster refused it.
    bool Post(const std::string& text);

    void OnComplete(int result) override;

    CHwnHttpPostCallback* const callback;
    std::string host;
    std::string compId;
    std::string compPw;
    std::string yykId;
};
