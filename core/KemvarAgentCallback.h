#pragma once

#include <string>
#include <vector>

class CKemvarAgentTask;

// One treatment position as HWN lists it ("POS_CD", "POS_NM").
struct TreatmentPosition
{
    std::string code;
    std::string name; // "" when HWN sent none

    bool operator==(const TreatmentPosition& other) const { return code == other.code && name == other.name; }
};

// The agent's only road to its host (the main window, the headless host or a
// test fake). Every operation is called on the agent's thread.
class CKemvarAgentCallback
{
public:
    virtual ~CKemvarAgentCallback() = default;

    // Appends one line to the log list of `task` (found by its place in the
    // agent's task list).
    virtual void OnTaskLog(CKemvarAgentTask* task, const std::string& text) = 0;

    // Appends one line to a link list: "HwnTcp", "HwnHttp" or "RobotMqtt";
    // any other category, in practice "", goes to the general list.
    virtual void OnLog(const std::string& category, const std::string& text) = 0;

    // Shows HWN's treatment positions to the operator, in HWN's order. May
    // block in a modal dialog whose nested loop keeps delivering ticks and
    // network events.
    virtual void OnPosList(const std::vector<TreatmentPosition>& positions) = 0;

    // Settings: the stored value (or the default when missing); every read
    // writes the value it returns back into the settings file.
    virtual std::string ReadProfileString(const std::string& section, const std::string& key,
                                          const std::string& defaultValue) = 0;
    virtual int ReadProfileInt(const std::string& section, const std::string& key, int defaultValue) = 0;

    // Something the operator should see even with the window hidden (HWN's
    // certificate about to expire): the desktop host shows it as a tray
    // notification. The agent has logged it already; other hosts ignore it.
    virtual void OnNotice(const std::string& title, const std::string& text)
    {
        (void)title;
        (void)text;
    }
};
