#include "tasks/robot/ResCheckPatientRobotTask.h"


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
    : CRobotRequestTask(agent, "ResCheckPatient", kApi)
{
}

void CResCheckPatientRobotTask::AddHwnMembers(const Json::Value& message, Json::Value& request)
{
    patId = RequestParameterText(message, "patId");
    request["PAT_ID"] = patId;
    request["PAT_NM"] = "";
}

void CResCheckPatientRobotTask::AnswerRobot(const Json::Value& response)
{
    // Unlike the other robot requests, an unreadable patient check answers "-2".
    CheckPatientResult answer;
    const bool read = answer.Parse(response);
    AnswerWithList(read, answer, "checkPatientArr", RobotList(answer.patients, kPatientMembers), kRobotResultRefused);
}
