#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/KemvarAgentCallback.h"
#include "core/KemvarAgentTask.h"

// Fetches HWN's treatment positions ("RBT_GetTreatmentPos") and shows them to
// the operator through the host; their codes are what the "pos-to-poi"
// settings translate for the robot.
class CFireGetTreatmentPosHwnHttpTask final : public CKemvarAgentTask
{
public:
    explicit CFireGetTreatmentPosHwnHttpTask(CKemvarAgent* agent);

    void Fire() override;
    void OnHttpResponse(const Json::Value& response) override;
    void OnTimeout() override;

    // The positions of an answer: "OK" with an array "DATA" gives the
    // "POS_CD" and "POS_NM" of each element in order, "EMPTY" an empty list,
    // anything else no list. Elements that are not objects with a string
    // "POS_CD" are skipped and counted in `skipped`; a "POS_NM" that is not a
    // string reads as "".
    static std::optional<std::vector<TreatmentPosition>> ReadPositions(const Json::Value& response, int& skipped);
};
