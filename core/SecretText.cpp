/*
 * Holds the forms a secret can take inside a text, its JSON-escaped form ahead of the plain one,
 * so that In finds either and Mask overwrites the longer escaped form before the plain one can
 * match inside it.
 */
#include "core/SecretText.h"

#include <json/value.h>

#include "core/JsonText.h"

namespace
{
const char* const kMask = "***";
}

void CSecretText::Set(const std::string& secret)
{
    m_forms.clear();
    if (secret.size() < kMinLength)
        return;
    const std::string written = WriteJson(Json::Value(secret));
    // The writer puts quotes around a string; dropping the first and last character leaves only
    // the escaped body.
    const std::string escaped = written.substr(1, written.size() - 2);
    if (escaped != secret)
        m_forms.push_back(escaped);
    m_forms.push_back(secret);
}

bool CSecretText::In(const std::string& text) const
{
    for (const std::string& form : m_forms)
        if (text.find(form) != std::string::npos)
            return true;
    return false;
}

void CSecretText::Mask(std::string& text) const
{
    for (const std::string& form : m_forms)
        for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1))
            text.replace(at, form.size(), kMask);
}
