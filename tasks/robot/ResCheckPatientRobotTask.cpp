#include "tasks/robot/ResCheckPatientRobotTask.h"

#include "core/KemvarAgent.h"
#include "tasks/robot/RobotApi.h"

namespace
{
const RobotApi kApi = {"server/checkPatient", "client/checkPatient", "response/checkPatient", "RBT_CheckPatient"};
const char* const kResultFound = "OK";
const char* const kResultNone = "EMPTY";

// HWN member, robot member, and where the value is kept.
struct PatientMember
{
    const char* hwnName;
    const char* robotName;
    std::string PatientInfo::*field;
};
const PatientMember kPatientMembers[] = {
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
    if (!HwnResult::Parse(answer))
        return false;
    if (result == kResultNone)
        return true;
    if (result != kResultFound)
        return false;
    const Json::Value& data = answer["DATA"];
    if (!data.isArray())
        return false;
    // An element we cannot read whole makes the whole answer unreadable: a
    // patient list with a hole in it would mislead the robot.
    std::vector<PatientInfo> read;
    for (const Json::Value& element : data)
    {
        if (!element.isObject())
            return false;
        PatientInfo patient;
        for (const PatientMember& member : kPatientMembers)
        {
            const Json::Value& value = element[member.hwnName];
            if (!value.isString())
                return false;
            patient.*member.field = value.asString();
        }
        for (const TestPatient& test : kTestPatients)
            if (patient.patId == test.patId)
                patient.patNm = test.patNm;
        read.push_back(std::move(patient));
    }
    patients = std::move(read);
    return true;
}

CResCheckPatientRobotTask::CResCheckPatientRobotTask(CKemvarAgent* agent)
    : CKemvarAgentTask(agent, "ResCheckPatient")
{
}

void CResCheckPatientRobotTask::OnMqttMessage(const std::string& topic, const Json::Value& message)
{
    if (topic != kApi.requestTopic || !kApi.Accept(*agent, state, message, header))
        return;
    patId = RequestParameterText(message, "patId");

    Json::Value request = kApi.NewHwnRequest(*agent);
    request["PAT_ID"] = patId;
    request["PAT_NM"] = "";
    if (kApi.Submit(*agent, header, request))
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
        Json::Value list(Json::arrayValue);
        for (const PatientInfo& patient : answer.patients)
        {
            Json::Value item(Json::objectValue);
            for (const PatientMember& member : kPatientMembers)
                item[member.robotName] = patient.*member.field;
            list.append(item);
        }
        reply["response"]["checkPatientArr"] = list;
        kApi.Publish(*agent, reply);
    }
    else
    {
        // Unlike the other robot requests, an unreadable patient check answers "-2".
        kApi.Answer(*agent, header, kRobotResultRefused);
    }
    CKemvarAgentTask::Reset();
}
