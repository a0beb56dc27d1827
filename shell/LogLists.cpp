/*
 * Maps a log category to its link list; unmatched names fall to 0.
 */
#include "shell/LogLists.h"

int LinkListForCategory(const std::string& category)
{
    for (int i = 1; i < kLinkListCount; ++i)
        if (category == kLinkListNames[i])
            return i;
    return 0;
}
