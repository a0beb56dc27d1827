#pragma once

#include <chrono>

// How long the tasks wait for each step. Kept together because the HTTP
// posters size their transfer limit from them: a call must never be cut while
// a task would still take its answer.

// Every step of every flow waits this long, except the registration's first step.
inline constexpr std::chrono::milliseconds kStepTimeLimit{30000};

// The registration's first step: HWN checks the advertised address over TCP
// before it answers the HTTP call.
inline constexpr std::chrono::milliseconds kRegistrationQueryTimeLimit{60000};

// The longest an HTTP call can stay unanswered while a task still takes its
// answer: the registration posts, waits up to its first limit for HWN's query,
// then a whole step more for the answer to the same call.
inline constexpr std::chrono::milliseconds kLongestAnswerWait = kRegistrationQueryTimeLimit + kStepTimeLimit;
