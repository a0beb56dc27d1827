#pragma once

#include <ostream>

#include <json/value.h>

#include "core/JsonText.h"

namespace Json
{
// Failed comparisons show JSON text instead of the object's bytes.
inline void PrintTo(const Value& value, std::ostream* out)
{
    *out << WriteJson(value);
}
}
