#include "shell/CommandLine.h"

#include <QCoreApplication>
#include <QDir>

#include "core/IniPath.h"

namespace
{
// Options that QGuiApplication and QApplication take out of the command line,
// each with whether a value follows it as the next argument.
struct QtOption
{
    const char* name;
    bool takesValue;
};

constexpr QtOption kQtOptions[] = {
    {"-platform", true},     {"-platformpluginpath", true}, {"-platformtheme", true}, {"-plugin", true},
    {"-qwindowgeometry", true}, {"-qwindowicon", true},    {"-qwindowtitle", true},   {"-display", true},
    {"-style", true},        {"-stylesheet", true},         {"-session", true},       {"-reverse", false},
    {"-widgetcount", false}, {"-nograb", false},            {"-dograb", false},       {"-sync", false},
};

// Qt accepts its options with one or two dashes and also as "-name=value".
const QtOption* FindQtOption(const std::string& argument)
{
    std::string name = argument.rfind("--", 0) == 0 ? argument.substr(1) : argument;
    const auto equals = name.find('=');
    if (equals != std::string::npos)
        name.resize(equals);
    for (const QtOption& option : kQtOptions)
        if (name == option.name)
            return &option;
    return nullptr;
}
}

CommandLine CommandLine::Parse(int argc, char** argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (!IsSwitchArgument(argument))
        {
            line.plain.push_back(argument);
            continue;
        }
        if (argument == "--headless")
            line.headless = true;
        else if (argument == "--help" || argument == "-h")
            line.help = true;
        else if (argument == "--version")
            line.version = true;
        else if (argument[0] != '-')
            continue; // "/startup": changes nothing
        else if (const QtOption* option = FindQtOption(argument))
        {
            if (option->takesValue && argument.find('=') == std::string::npos)
            {
                if (i + 1 >= argc)
                    line.error = "option " + argument + " needs a value";
                ++i;
            }
        }
        else
            line.error = "unknown option " + argument;
    }
    return line;
}

std::string CommandLine::SettingsPath() const
{
    return ComputeIniPath(plain, QCoreApplication::applicationFilePath().toStdString(),
                          QDir::currentPath().toStdString());
}

const char* UsageText()
{
    return "Usage: KemvarAgentApp [options] [SETTINGS-DIRECTORY]\n"
           "\n"
           "Bridges the hospital robot (MQTT), the HWN hospital information system\n"
           "(HTTPS calls and TCP pushes) and the operator.\n"
           "\n"
           "Without --headless the agent opens its window and tray icon (one agent per\n"
           "user session: a second start restores the running agent's window if it is\n"
           "minimised and exits). Without a display it says so and exits with status 1.\n"
           "\n"
           "  SETTINGS-DIRECTORY  directory of KemvarAgentApp.ini (default: beside the executable)\n"
           "  --headless          run without a window; log lines go to standard output\n"
           "  --help              show this text and exit\n"
           "  --version           show the version and exit\n"
           "  /startup            passed by the start-at-logon entry; changes nothing\n";
}
