#pragma once

#include <string>

// A settings store of sections and keys. Text is UTF-8 on this side whatever
// the file's own encoding. Called on the agent's thread only; no operation
// throws or prints, and a store that cannot be read or written behaves as an
// empty one.
class CProfile
{
public:
    virtual ~CProfile() = default;

    // The stored value, or `defaultValue` when the key is absent; at most 1023 characters.
    virtual std::string ReadString(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) = 0;
    // Stores the value, creating the file first when it is missing. True when
    // the store holds the value afterwards (also when it already did).
    virtual bool WriteString(const std::string& section, const std::string& key, const std::string& value) = 0;
    // ReadString, then WriteString of what was read (the write's outcome is ignored).
    virtual std::string ReadWriteString(const std::string& section, const std::string& key,
                                        const std::string& defaultValue) = 0;
    // The value as an integer (leading blanks, an optional sign, digits up to
    // the first other character; no digits give 0); the default when the key
    // is absent or its value empty.
    virtual int ReadInt(const std::string& section, const std::string& key, int defaultValue) = 0;
    // Stores the value as decimal text.
    virtual bool WriteInt(const std::string& section, const std::string& key, int value) = 0;
    // ReadInt, then WriteInt of what was read (the write's outcome is ignored).
    virtual int ReadWriteInt(const std::string& section, const std::string& key, int defaultValue) = 0;
};
