#include "tasks/robot/ResCheckPatientRobotTask.h"

#include "core/KemvarAgent.h"
#include "tasks/robot/RobotApi.h"

namespace
{
const RobotApi kApi = {"server/checkPatient", "client/checkPatient", "response/checkPatient", "RBT_CheckPatient"};

// HWN member, robot member, and where the value is kept.
const ListMember<PatientInfo> kPatientMembers[] = {
    {"PAT_ID", "patId", &PatientInfo::patId},
    {"PAT_NM", "patNm", &PatientInfo::patNm},
    {"PAT_HP", "patHp", &PatientInfo::patHp},
    {"PAT_DOB", "patDob", &PatientInfo::patDob},
};

// Two fixed test patients whose names the robot must always see, whatever
// HWN has on file for them.
struct TestPatient
{
    const char* patId;
    const char* patNm;
};
const TestPatient kTestPatients[] = {
    {"11122233", "사아자"},
    {"11122234", "차카타"},
};
}

bool CheckPatientResult::Parse(const Json::Value& answer)
{
    if (!HwnResult::Parse(answer) || !ReadHwnList(answer, result, kPatientMembers, patients))
        return false;
    for (PatientInfo& patient : patients)
        for (const TestPatient& test : kTestPatients)
            if (patient.patId == test.patId)
                patient.patNm = test.patNm;
    return true;
}

CResCheckPatientRobotTask::CResCheckPatientRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResCheckPatient")
{
}

void CResCheckPatientRobotTask::OnMqttMessage(const std::string& topic, const Json::Value& message)
{
    if (topic != kApi.requestTopic || !kApi.Accept(*this, message, header))
        return;
    patId = RequestParameterText(message, "patId");

    Json::Value request = kApi.NewHwnRequest(*agent);
    request["PAT_ID"] = patId;
    request["PAT_NM"] = "";
    if (kApi.Submit(*this, header, request))
        Advance(kStepTimeLimit);
}

void CResCheckPatientRobotTask::OnHttpResponse(const Json::Value& response)
{
    // Nothing ties an answer to its request: while we wait, the first answer is ours.
    if (state != 1)
        return;
    CheckPatientResult answer;
    if (answer.Parse(response))
    {
        Json::Value reply =
            BuildResponse(kApi.answerId, header.correlationId, kRobotResultDone, answer.result, answer.message);
        reply["response"]["checkPatientArr"] = RobotList(answer.patients, kPatientMembers);
        kApi.Publish(*this, kRobotResultDone, reply);
    }
    else
    {
        // Unlike the other robot requests, an unreadable patient check answers "-2".
        kApi.Answer(*this, header, kRobotResultRefused);
    }
    CKemvarAgentTask::Reset();
}
