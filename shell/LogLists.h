#pragma once

#include <string>

// The four link lists every host shows, in tab order: "General" takes the
// agent's own lines (category "" and anything unknown), the others one link each.
inline constexpr const char* kLinkListNames[] = {"General", "HwnTcp", "HwnHttp", "RobotMqtt"};
inline constexpr int kLinkListCount = 4;

// Oldest lines go first once a list holds this many.
inline constexpr int kLinkListLineLimit = 999;
inline constexpr int kTaskListLineLimit = 299;

// Index into kLinkListNames for a log category: an exact, case-sensitive match
// of a link name, else 0 ("General").
int LinkListForCategory(const std::string& category);
