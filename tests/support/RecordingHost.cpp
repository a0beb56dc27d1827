/*
 * Records what the agent reports into ordered lists and answers its profile reads from the
 * settings map, which tests fill beforehand (as UseBrokerOnly does) and inspect afterwards with
 * LinesOf and HasLine.
 */
#include "tests/support/RecordingHost.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/KemvarAgentTask.h"

void CRecordingHost::OnTaskLog(CKemvarAgentTask* task, const std::string& text)
{
    lines.push_back({task->name, text});
}

void CRecordingHost::OnLog(const std::string& category, const std::string& text)
{
    // Only the three link categories keep their own list; every other category goes to General.
    const bool link = category == "HwnTcp" || category == "HwnHttp" || category == "RobotMqtt";
    lines.push_back({link ? category : "General", text});
}

void CRecordingHost::OnPosList(const std::vector<TreatmentPosition>& positions)
{
    posLists.push_back(positions);
}

std::string CRecordingHost::ReadProfileString(const std::string& section, const std::string& key,
                                              const std::string& defaultValue)
{
    const std::string name = section + "/" + key;
    settingsRead.push_back(name);
    auto it = settings.find(name);
    // A missing key is stored with its default, so a later read returns that first default even if
    // it passes another.
    if (it == settings.end())
        it = settings.emplace(name, defaultValue).first;
    return it->second;
}

int CRecordingHost::ReadProfileInt(const std::string& section, const std::string& key, int defaultValue)
{
    const std::string name = section + "/" + key;
    settingsRead.push_back(name);
    auto it = settings.find(name);
    // An empty value counts as missing. Otherwise strtol reads the leading decimal digits: "42x"
    // gives 42, and text without digits gives 0, not the default.
    if (it == settings.end() || it->second.empty())
    {
        settings[name] = std::to_string(defaultValue);
        return defaultValue;
    }
    return static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}

std::vector<std::string> CRecordingHost::LinesOf(const std::string& list) const
{
    std::vector<std::string> result;
    for (const Line& line : lines)
        if (line.list == list)
            result.push_back(line.text);
    return result;
}

bool CRecordingHost::HasLine(const std::string& list, const std::string& text) const
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const Line& line) { return line.list == list && line.text == text; });
}

void CRecordingHost::UseBrokerOnly(int brokerPort)
{
    settings["RobotMqttService/port"] = std::to_string(brokerPort);
    settings["HwnTcpService/port"] = "0";
    settings["HwnHttpService/host"] = "https://127.0.0.1:9/api/v1";
}
