/*
 * Judges whether a display can be expected before any GUI object exists, and guards the
 * application object's connection to it. MissingDisplayReason reads only the environment values it
 * is given. NoDisplayAdvice wraps a reason in the text to print. Begin swaps in a message handler
 * that turns a fatal Qt message into that advice, and End restores the handler that Begin saved,
 * so the two calls must come in that order around the connect.
 */
#include "shell/DisplayCheck.h"

#include <cstdio>
#include <cstdlib>

#include <QString>
#include <QtGlobal>

#include "core/Version.h"

namespace
{
// The handler that Begin replaced. Non-fatal messages are passed on to it, and End puts it back.
QtMessageHandler g_previousHandler = nullptr;

bool IsSet(const char* value)
{
    return value != nullptr && value[0] != '\0';
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg)
    {
        if (g_previousHandler)
            g_previousHandler(type, context, message);
        else
            std::fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    // Qt's own text suggests reinstalling; the warnings before it name the display it tried.
    const char* display = std::getenv("DISPLAY");
    const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    const std::string reason = std::string("the display did not open (DISPLAY=") + (display ? display : "") +
                               ", WAYLAND_DISPLAY=" + (waylandDisplay ? waylandDisplay : "") + ")";
    const std::string advice = NoDisplayAdvice(reason);
    std::fputs(advice.c_str(), stderr);
    std::fflush(stderr);
    // Returning would abort; nothing has started yet, so there is nothing to shut down.
    std::_Exit(kNoDisplayExitStatus);
}
}

std::string MissingDisplayReason(const char* platform, const char* display, const char* waylandDisplay)
{
    // With no platform named, either display variable is enough.
    if (!IsSet(platform))
    {
        if (IsSet(display) || IsSet(waylandDisplay))
            return "";
        return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    }
    // Qt tries the listed platforms in order; one that can start is enough.
    const std::string list = platform;
    std::string::size_type begin = 0;
    // The `<=` lets an empty last entry be read: for "xcb;" it reads "xcb", then "" at begin 4,
    // which is skipped. The loop ends at begin = size + 1.
    while (begin <= list.size())
    {
        std::string::size_type end = list.find(';', begin);
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(begin, end - begin);
        // Options are dropped, so "xcb:foo" is compared as "xcb".
        name = name.substr(0, name.find(':'));
        if (name == "xcb")
        {
            if (IsSet(display))
                return "";
        }
        else if (name.rfind("wayland", 0) == 0)
        {
            // This is a prefix match, so "wayland-egl" also needs WAYLAND_DISPLAY. For
            // "wayland;xcb" with only DISPLAY set, the wayland entry fails and the xcb entry
            // returns "".
            if (IsSet(waylandDisplay))
                return "";
        }
        else if (!name.empty())
            return ""; // offscreen, vnc, eglfs, ...: no display variable needed
        begin = end + 1;
    }
    // Reached when every named platform lacks its variable, or when the list names none.
    return std::string("no display for QT_QPA_PLATFORM=") + platform +
           " (xcb needs DISPLAY, wayland needs WAYLAND_DISPLAY)";
}

std::string NoDisplayAdvice(const std::string& reason)
{
    return std::string(KEMVAR_AGENT_APP_NAME) + ": cannot open the window: " + reason +
           "\nRun it with --headless to work without a window (log lines then go to standard output),\n"
           "or start it from a desktop session.\n";
}

void BeginDisplayConnectGuard()
{
    g_previousHandler = qInstallMessageHandler(OnQtMessage);
}

void EndDisplayConnectGuard()
{
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
}
