/*
 * Settings reads are forwarded to the profile opened on the given INI path, through its
 * ReadWriteString and ReadWriteInt calls with the caller's default; the three log and position
 * callbacks do nothing.
 */
#include "bench/ProfileHost.h"

CProfileHost::CProfileHost(std::string iniPath)
{
    m_profile.SetPath(std::move(iniPath));
}

void CProfileHost::OnTaskLog(CKemvarAgentTask*, const std::string&) {}

void CProfileHost::OnLog(const std::string&, const std::string&) {}

void CProfileHost::OnPosList(const std::vector<TreatmentPosition>&) {}

std::string CProfileHost::ReadProfileString(const std::string& section, const std::string& key,
                                            const std::string& defaultValue)
{
    // The default is passed through unchanged, so what a missing key yields is decided by the
    // profile.
    return m_profile.ReadWriteString(section, key, defaultValue);
}

int CProfileHost::ReadProfileInt(const std::string& section, const std::string& key, int defaultValue)
{
    return m_profile.ReadWriteInt(section, key, defaultValue);
}
