/*
 * Checks where the agent looks for its INI file. That is the directory named by the first argument
 * that is not a switch, resolved against the current directory, or else the executable's own
 * directory. The file name is the executable's name with any extension replaced by ".ini".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/IniPath.h"

TEST(IniPath, DirectoryComesFromTheFirstPlainArgumentOrTheExecutable)
{
    struct Case
    {
        const char* reason;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"no argument: beside the executable", {}, "/opt/kemvar/bin/KemvarAgentApp.ini"},
        {"/startup alone changes nothing", {"/startup"}, "/opt/kemvar/bin/KemvarAgentApp.ini"},
        {"/STARTUP in any case is a switch", {"/STARTUP"}, "/opt/kemvar/bin/KemvarAgentApp.ini"},
        {"dash switches are skipped", {"--headless", "cfg"}, "/home/op/work/cfg/KemvarAgentApp.ini"},
        {"relative directory joins the current one", {"cfg"}, "/home/op/work/cfg/KemvarAgentApp.ini"},
        {"absolute directory stands as it is", {"/etc/kemvar"}, "/etc/kemvar/KemvarAgentApp.ini"},
        {"only the first plain argument counts", {"one", "two"}, "/home/op/work/one/KemvarAgentApp.ini"},
        {"dot parts are resolved", {"../cfg/."}, "/home/op/cfg/KemvarAgentApp.ini"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        // The executable path carries a "./" part that must be resolved away, and the third
        // argument is the current directory that relative arguments join.
        EXPECT_EQ(ComputeIniPath(c.arguments, "/opt/kemvar/bin/./KemvarAgentApp", "/home/op/work"), c.expected);
    }
}

TEST(IniPath, ApplicationNameDropsTheExtension)
{
    // Only the name's extension goes; the directory is kept as given.
    EXPECT_EQ(ComputeIniPath({}, "/x/KemvarAgentApp.exe", "/"), "/x/KemvarAgentApp.ini");
}
