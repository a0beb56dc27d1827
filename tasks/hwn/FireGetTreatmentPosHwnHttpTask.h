#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/KemvarAgentTask.h"

// Fetches HWN's treatment position codes ("RBT_GetTreatmentPos") and shows them
// to the operator through the host; these are the codes the "pos-to-poi"
// settings translate for the robot.
class CFireGetTreatmentPosHwnHttpTask final : public CKemvarAgentTask
{
public:
    explicit CFireGetTreatmentPosHwnHttpTask(CKemvarAgent* agent);

    void Fire() override;
    void OnHttpResponse(const Json::Value& response) override;
    void OnTimeout() override;

    // The position codes of an answer: "OK" with an array "DATA" gives the
    // "POS_CD" of each element in order, "EMPTY" an empty list, anything else no
    // list. Elements that are not objects with a string "POS_CD" are skipped
    // and counted in `skipped`.
    static std::optional<std::vector<std::string>> ReadPositionCodes(const Json::Value& response, int& skipped);
};
