#pragma once

#include <string>

#include "core/Profile.h"

// The settings store over one INI file.
class CPrivateProfile final : public CProfile
{
public:
    void SetPath(std::string path) { m_path = std::move(path); }
    const std::string& Path() const { return m_path; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) override;
    bool WriteString(const std::string& section, const std::string& key, const std::string& value) override;
    std::string ReadWriteString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) override;
    int ReadInt(const std::string& section, const std::string& key, int defaultValue) override;
    bool WriteInt(const std::string& section, const std::string& key, int value) override;
    int ReadWriteInt(const std::string& section, const std::string& key, int defaultValue) override;

private:
    std::string m_path;
};
