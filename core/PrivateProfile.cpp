#include "core/PrivateProfile.h"

std::string CPrivateProfile::ReadString(const std::string&, const std::string&, const std::string& defaultValue)
{
    return defaultValue;
}

bool CPrivateProfile::WriteString(const std::string&, const std::string&, const std::string&)
{
    return false;
}

std::string CPrivateProfile::ReadWriteString(const std::string& section, const std::string& key,
                                             const std::string& defaultValue)
{
    const std::string value = ReadString(section, key, defaultValue);
    WriteString(section, key, value);
    return value;
}

int CPrivateProfile::ReadInt(const std::string&, const std::string&, int defaultValue)
{
    return defaultValue;
}

bool CPrivateProfile::WriteInt(const std::string& section, const std::string& key, int value)
{
    return WriteString(section, key, std::to_string(value));
}

int CPrivateProfile::ReadWriteInt(const std::string& section, const std::string& key, int defaultValue)
{
    const int value = ReadInt(section, key, defaultValue);
    WriteInt(section, key, value);
    return value;
}
