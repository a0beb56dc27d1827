#pragma once

#include <string>

// The directory for this user's instance lock and channel. Qt asks for it
// several times and warns each time XDG_RUNTIME_DIR is missing (a root shell,
// a service without a login session), so it is settled once at start, before
// any Qt call: XDG_RUNTIME_DIR when it names a private directory of this user;
// otherwise a private one (0700) under the temporary directory, created when
// needed and then exported as XDG_RUNTIME_DIR for the rest of the process.
struct RuntimeDirectory
{
    std::string path;  // empty when no usable directory could be had
    std::string where; // one line for the log: the path and how it was found
};

RuntimeDirectory PrepareRuntimeDirectory();
