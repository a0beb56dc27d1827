#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/KemvarAgentCallback.h"

// A host that records what the agent tells it and serves settings from a map.
class CRecordingHost final : public CKemvarAgentCallback
{
public:
    struct Line
    {
        std::string list; // "General", "HwnTcp", "HwnHttp", "RobotMqtt" or a task name
        std::string text;
    };

    void OnTaskLog(CKemvarAgentTask* task, const std::string& text) override;
    void OnLog(const std::string& category, const std::string& text) override;
    void OnPosList(const std::vector<TreatmentPosition>& positions) override;
    std::string ReadProfileString(const std::string& section, const std::string& key,
                                  const std::string& defaultValue) override;
    int ReadProfileInt(const std::string& section, const std::string& key, int defaultValue) override;
    void OnNotice(const std::string& title, const std::string& text) override { notices.push_back(title + ": " + text); }

    // Settings for an agent whose robot link goes to the broker on
    // `brokerPort` and whose HWN links stay on loopback, off fixed ports and
    // unanswered.
    void UseBrokerOnly(int brokerPort);

    // Lines of one list, in order.
    std::vector<std::string> LinesOf(const std::string& list) const;
    // Whether any line of `list` equals `text`.
    bool HasLine(const std::string& list, const std::string& text) const;
    void Clear() { lines.clear(); posLists.clear(); }

    std::vector<Line> lines;                           // every line, in order
    std::vector<std::vector<TreatmentPosition>> posLists; // every OnPosList call
    std::map<std::string, std::string> settings;       // "section/key" -> value
    std::vector<std::string> settingsRead;             // "section/key", in order of reading
    std::vector<std::string> notices;                  // every OnNotice, "title: text"
};
