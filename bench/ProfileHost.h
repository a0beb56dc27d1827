#pragma once

#include <string>
#include <vector>

#include "core/KemvarAgentCallback.h"
#include "core/PrivateProfile.h"

// A host for benchmarks: settings come from a real INI file through the same
// store and the same read-and-write-back calls the headless host makes; log
// lines and position lists are dropped so that only the settings cost counts.
class CProfileHost final : public CKemvarAgentCallback
{
public:
    explicit CProfileHost(std::string iniPath);

    CPrivateProfile& Profile() { return m_profile; }

    void OnTaskLog(CKemvarAgentTask* task, const std::string& text) override;
    void OnLog(const std::string& category, const std::string& text) override;
    void OnPosList(const std::vector<TreatmentPosition>& positions) override;
    std::string ReadProfileString(const std::string& section, const std::string& key,
                                  const std::string& defaultValue) override;
    int ReadProfileInt(const std::string& section, const std::string& key, int defaultValue) override;

private:
    CPrivateProfile m_profile;
};
