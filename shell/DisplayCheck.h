#pragma once

#include <string>

// Exit status of a windowed start that finds no display.
inline constexpr int kNoDisplayExitStatus = 1;

// Why the window cannot open, judged from the environment before any GUI
// object exists: "" when a platform can be expected to start. `platform` is
// QT_QPA_PLATFORM (a ";"-separated list of names, each maybe with ":options"),
// `display` DISPLAY and `waylandDisplay` WAYLAND_DISPLAY; null means unset.
std::string MissingDisplayReason(const char* platform, const char* display, const char* waylandDisplay);

// The advice printed with that reason.
std::string NoDisplayAdvice(const std::string& reason);

// While the application object connects to the display, a failure there is a
// fatal Qt message that would abort the process; this guard turns it into the
// advice above on standard error and exit status kNoDisplayExitStatus.
void BeginDisplayConnectGuard();
void EndDisplayConnectGuard();
