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

    // Keeps the connection settings and starts the worker.
    void Start(const std::string& host, const std::string& compId, const std::string& compPw,
               const std::string& yykId);
    // Hands the request text (UTF-8 JSON) to the worker; reports the outcome
    // of the hand-over through OnRequest. False when the poster refused it.
    bool Post(const std::string& text);

    void OnComplete(int result) override;

    CHwnHttpPostCallback* const callback;
    std::string host;
    std::string compId;
    std::string compPw;
    std::string yykId;
};
