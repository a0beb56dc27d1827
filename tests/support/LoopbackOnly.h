#pragma once

#include <cstdlib>

// Tests reach peers on loopback only. An agent that runs on its default HWN
// address (a drill on a missing or unreadable settings file) would ask the
// network's name server for it; with these set, libcurl hands every name but
// loopback's to a proxy on loopback that refuses the connection instead, and
// the call fails there. Agent processes the tests start inherit them.
inline void KeepHttpOnLoopback()
{
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", "localhost,127.0.0.0/8,::1", 1);
}
