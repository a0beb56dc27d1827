#pragma once

#include <string>
#include <vector>

// A secret (HWN's company password) as it may appear inside a text: as it is
// and as a JSON writer escapes it. Texts that are logged or journalled pass
// through Mask, so a peer that echoes the secret does not put it on record.
// A secret shorter than six characters is not looked for: it would mask
// ordinary numbers and words (a "727" in a phone number).
class CSecretText final
{
public:
    static constexpr std::size_t kMinLength = 6;

    void Set(const std::string& secret);
    // Whether `text` holds the secret in one of its forms.
    bool In(const std::string& text) const;
    // Replaces every form of the secret in `text` by "***".
    void Mask(std::string& text) const;

private:
    std::vector<std::string> m_forms; // the escaped form first: the plain one may begin it
};
