#pragma once

#include <string>

#include "core/KemvarAgentTask.h"

// Relays every patient call that HWN pushes ("RBT_CallPatientForTreatment") to
// the robot as the notice on "client/callPatientForTreatment", with HWN's
// position code translated into the robot's point of interest. It keeps no
// state and never answers HWN.
class CAckCallPatientForTreatmentHwnTcpTask final : public CKemvarAgentTask
{
public:
    explicit CAckCallPatientForTreatmentHwnTcpTask(CKemvarAgent* agent);

    void OnTcpMessage(CHwnTcpMsgSocket& socket, const Json::Value& message) override;

    // The last call relayed, as HWN sent it.
    std::string patId;
    std::string patNm;
    std::string deptCd;
    std::string deptNm;
    std::string chairCd;
    std::string chairNm;
    std::string drCd;
    std::string drNm;
    std::string posCd;
    std::string posNm;
};
