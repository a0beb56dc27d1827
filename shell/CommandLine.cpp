/*
 * Parses argv into a CommandLine in one pass, checks how the options combine, resolves the
 * settings file's path and writes usage and problem text. Each switch is matched first against the
 * agent's own options, then against Qt's options, which are skipped together with any value they
 * take. Plain arguments are collected in order. A problem is recorded in error rather than
 * stopping the parse, and the checks after the loop run only while error is still empty.
 */
#include "shell/CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QDir>

#include "core/IniPath.h"
#include "core/SettingsLocation.h"
#include "core/TextEncoding.h"
#include "core/Version.h"
#include "shell/MetricsServer.h"

namespace
{
// Options that QGuiApplication and QApplication take out of the command line,
// each with whether a value follows it as the next argument.
struct QtOption
{
    const char* name;
    bool takesValue;
};

// Matched by FindQtOption; an entry with takesValue makes Parse skip the following argument as
// well.
constexpr QtOption kQtOptions[] = {
    {"-platform", true},     {"-platformpluginpath", true}, {"-platformtheme", true}, {"-plugin", true},
    {"-qwindowgeometry", true}, {"-qwindowicon", true},    {"-qwindowtitle", true},   {"-display", true},
    {"-style", true},        {"-stylesheet", true},         {"-session", true},       {"-reverse", false},
    {"-widgetcount", false}, {"-nograb", false},            {"-dograb", false},       {"-sync", false},
};

// Qt accepts its options with one or two dashes and also as "-name=value".
const QtOption* FindQtOption(const std::string& argument)
{
    // A double dash loses one dash, and any "=value" is cut off: "--style=fusion" is looked up as
    // "-style".
    std::string name = argument.rfind("--", 0) == 0 ? argument.substr(1) : argument;
    const auto equals = name.find('=');
    if (equals != std::string::npos)
        name.resize(equals);
    for (const QtOption& option : kQtOptions)
        if (name == option.name)
            return &option;
    return nullptr;
}

// The value of "--name VALUE" or "--name=VALUE", moving `i` past it; false
// (with the error set) when it is missing or empty.
bool TakeValue(const std::string& argument, const char* name, int argc, char** argv, int& i, std::string& value,
               std::string& error)
{
    // An argument longer than the name is "--name=VALUE" (IsOption has checked for the '='), so
    // the value starts after it. "--since=2h" gives "2h", while "--since=" gives an empty value
    // and the error.
    if (argument.size() > std::strlen(name))
        value = argument.substr(std::strlen(name) + 1);
    else if (i + 1 < argc)
        value = argv[++i];
    else
        value.clear();
    if (!value.empty())
        return true;
    error = std::string(name) + " needs a value";
    return false;
}

bool IsOption(const std::string& argument, const char* name)
{
    // The exact name, or the name followed by '=', so "--tracex" does not match "--trace".
    return argument == name || argument.rfind(std::string(name) + "=", 0) == 0;
}
}

CommandLine CommandLine::Parse(int argc, char** argv)
{
    CommandLine line;
    // Set by any --history filter or by --json, for the check after the loop.
    bool historyOption = false;
    bool logFormatGiven = false;
    // Starts at 1 to skip the program name; TakeValue and the Qt options may move i past a value.
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (!IsSwitchArgument(argument))
        {
            // Every non-switch argument is kept, and the first names the settings directory.
            line.plain.push_back(argument);
            continue;
        }
        // The journal's switches: a value each, except --history and --json.
        struct ValueOption
        {
            const char* name;
            std::string* value;
        };
        // Rebuilt for each argument; each entry points at the field of line that receives the
        // value.
        const ValueOption valueOptions[] = {
            {"--trace", &line.trace},         {"--correlation-id", &line.correlationId},
            {"--patient", &line.patientId},   {"--api", &line.api},
            {"--since", &line.since},         {"--until", &line.until},
        };
        bool taken = false;
        for (const ValueOption& option : valueOptions)
        {
            if (!IsOption(argument, option.name))
                continue;
            // The result is not needed here, because TakeValue has already set line.error on
            // failure.
            TakeValue(argument, option.name, argc, argv, i, *option.value, line.error);
            // Every value option except --trace is a --history filter.
            historyOption = historyOption || option.value != &line.trace;
            taken = true;
        }
        if (taken)
            continue;
        if (argument == "--history")
            line.history = true;
        else if (argument == "--json")
            historyOption = line.json = true;
        else if (IsOption(argument, "--limit"))
        {
            std::string value;
            historyOption = true;
            // On a missing value line.error is already set, so the number check is skipped.
            if (!TakeValue(argument, "--limit", argc, argv, i, value, line.error))
                continue;
            char* end = nullptr;
            const long limit = std::strtol(value.c_str(), &end, 10);
            // The whole value must convert: "12x" leaves end at 'x' and is refused, and so are 0
            // and anything above 1000000000.
            if (*end != '\0' || limit < 1 || limit > 1000000000)
                line.error = "--limit needs a number of records, not " + value;
            else
                line.limit = static_cast<int>(limit);
        }
        else if (argument == "--headless")
            line.headless = true;
        else if (argument == "--help" || argument == "-h")
            line.help = true;
        else if (argument == "--version")
            line.version = true;
        else if (argument == "--status")
            line.status = true;
        else if (IsOption(argument, "--metrics"))
        {
            std::string value;
            std::string missing; // said below in the option's own words
            // A missing value is not reported by TakeValue here. The empty value goes to
            // ParseMetricsEndpoint, and a failure that leaves error empty is reported as a missing
            // port.
            TakeValue(argument, "--metrics", argc, argv, i, value, missing);
            line.metrics = true;
            if (!ParseMetricsEndpoint(value, line.metricsPort, line.error) && line.error.empty())
                line.error = "--metrics needs a port";
        }
        else if (IsOption(argument, "--log-format"))
        {
            // Remembered for the check after the loop that this option needs --headless.
            logFormatGiven = true;
            std::string value;
            std::string missing; // said below in the option's own words
            TakeValue(argument, "--log-format", argc, argv, i, value, missing);
            // When parsing fails, an empty value gets the needs-a-value message and any other
            // value gets the unknown-format message.
            if (!ParseLogFormat(value, line.logFormat))
                line.error = value.empty() ? "--log-format needs text or json"
                                           : "unknown log format " + value + " (text or json)";
        }
        else if (argument[0] != '-')
            continue; // "/startup": changes nothing
        else if (const QtOption* option = FindQtOption(argument))
        {
            // A Qt option with its value after '=' takes nothing more. Otherwise the next argument
            // is its value and is skipped, so "-style fusion" skips "fusion".
            if (option->takesValue && argument.find('=') == std::string::npos)
            {
                if (i + 1 >= argc)
                    line.error = "option " + argument + " needs a value";
                // Incremented even when no value is left, which only ends the loop.
                ++i;
            }
        }
        else
            line.error = "unknown option " + argument;
    }
    if (line.error.empty() && historyOption && !line.history)
        line.error = "--correlation-id, --patient, --api, --since, --until, --limit and --json go with --history";
    if (line.error.empty() && line.history && !line.trace.empty())
        line.error = "--history and --trace do not go together";
    // A command that reads one agent's files would read only the first
    // directory and say nothing of the others (a search typed without its
    // switch, say).
    if (line.error.empty() && (line.history || !line.trace.empty() || line.status) && line.plain.size() > 1)
        line.error = "one settings directory at a time, not " + line.plain[0] + " and " + line.plain[1];
    // The window keeps its log in its lists; a format for standard output
    // would change nothing there, which the operator should hear of.
    if (line.error.empty() && logFormatGiven && !line.headless)
        line.error = "--log-format goes with --headless";
    return line;
}

std::string CommandLine::SettingsPath(bool prepare) const
{
    // An installed agent cannot write beside /usr/bin/KemvarAgentApp; its
    // settings then live in the user's configuration directory.
    const std::string defaultPath = ComputeIniPath(plain, QCoreApplication::applicationFilePath().toStdString(),
                                                   QDir::currentPath().toStdString());
    // ChooseSettingsFile is given whether a directory was named, the writability test and a reader
    // for environment variables.
    if (!prepare)
    {
        const auto environment = [](const char* name) {
            // An unset variable reads as an empty string.
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        };
        return ChooseSettingsFile(defaultPath, !plain.empty(), IsWritableDirectory, environment);
    }
    std::string problem;
    const std::string path = LocateSettingsFile(defaultPath, !plain.empty(), problem);
    // A problem is reported, and the path LocateSettingsFile chose is still returned.
    if (!problem.empty())
        PrintProblem(problem);
    return path;
}

void PrintProblem(const std::string& text)
{
    // The whole line is built first and written with one fputs, so the prefix, text and line break
    // go out together.
    std::string line = std::string(KEMVAR_AGENT_APP_NAME) + ": ";
    AppendForTerminal(line, text);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

const char* UsageText()
{
    // A single string literal, so its option list must be kept in step with Parse whenever a
    // switch is added or changed.
    return "Usage: KemvarAgentApp [options] [SETTINGS-DIRECTORY]\n"
           "\n"
           "Bridges the hospital robot (MQTT), the HWN hospital information system\n"
           "(HTTPS calls and TCP pushes) and the operator.\n"
           "\n"
           "Without --headless the agent opens its window and tray icon. One agent runs\n"
           "per settings file: a second start with the same settings file shows the\n"
           "running agent's window, minimised or hidden, and exits; a start with another\n"
           "settings directory runs a second agent (one per robot). Without a display it\n"
           "says so and exits with status 1.\n"
           "\n"
           "  SETTINGS-DIRECTORY  directory of KemvarAgentApp.ini (default: beside the executable,\n"
           "                      or ~/.config/KemvarAgentApp when that is not writable)\n"
           "  --headless          run without a window; log lines go to standard output\n"
           "  --log-format FORMAT with --headless: text (the default) writes\n"
           "                      \"<local time> [<list>] <text>\" lines; json writes one JSON\n"
           "                      object per record: time, list and the whole text\n"
           "  --metrics PORT      serve Prometheus metrics at http://127.0.0.1:PORT/metrics\n"
           "                      and a liveness check at /health (loopback only)\n"
           "  --status [SETTINGS-DIRECTORY]\n"
           "                      print the link states, counters and latencies of the\n"
           "                      agent running with that settings file; exit 0 when MQTT\n"
           "                      is connected and the TCP listener is up, 1 when not,\n"
           "                      3 when no agent answers\n"
           "  --history [SETTINGS-DIRECTORY] [FILTERS] [--json]\n"
           "                      print records of the message journal (the newest 200\n"
           "                      unless --limit says otherwise) and exit: 0 when records\n"
           "                      matched, 1 when none did, 2 on a bad argument. FILTERS:\n"
           "                      --correlation-id ID, --patient ID (each with the whole\n"
           "                      chain of every match), --api NAME, --since TIME,\n"
           "                      --until TIME, --limit N. TIME: YYYY-MM-DD[ HH:MM[:SS]],\n"
           "                      HH:MM[:SS] (today), 90s / 15m / 2h / 7d ago, or now.\n"
           "                      --json prints one JSON object per line\n"
           "  --trace ID          print one whole chain (a trace id, or a robot request's\n"
           "                      correlation id) with the time each hop took\n"
           "  -h, --help          show this text and exit\n"
           "  --version           show the version and exit\n"
           "  /startup            passed by the start-at-logon entry; changes nothing\n"
           "\n"
           "HWN's certificate is checked against the system's trust store, or against the\n"
           "PEM file named by SSL_CERT_FILE. See man KemvarAgentApp and the user guide.\n";
}
