#include "shell/CommandLine.h"

#include "core/IniPath.h"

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
        else if (argument[0] == '-' && argument.rfind("-platform", 0) != 0 && argument.rfind("-style", 0) != 0)
            line.error = "unknown option " + argument;
    }
    return line;
}

const char* UsageText()
{
    return "Usage: KemvarAgentApp [options] [SETTINGS-DIRECTORY]\n"
           "\n"
           "Bridges the hospital robot (MQTT), the HWN hospital information system\n"
           "(HTTPS calls and TCP pushes) and the operator.\n"
           "\n"
           "  SETTINGS-DIRECTORY  directory of KemvarAgentApp.ini (default: beside the executable)\n"
           "  --headless          run without a window; log lines go to standard output\n"
           "  --help              show this text and exit\n"
           "  --version           show the version and exit\n"
           "  /startup            passed by the start-at-logon entry; changes nothing\n";
}
