#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/LogFormat.h"

// What the command line asks for. Switches begin with "-" (and "/startup",
// which the start-at-logon entry passes and which changes nothing); the first
// plain argument names the directory of the settings file. Qt's own options
// ("-platform offscreen", "-style fusion", ...) are skipped with their values,
// so a value is never taken for the settings directory.
struct CommandLine
{
    bool headless = false;
    bool help = false;
    bool version = false;
    bool status = false;                 // ask the running agent for its status and exit
    bool metrics = false;                // serve /metrics and /health on loopback
    std::uint16_t metricsPort = 0;
    LogFormat logFormat = LogFormat::Text; // --log-format: how a headless agent writes its log
    // --history and --trace: read the message journal and exit.
    bool history = false;
    std::string trace;                 // --trace ID: one whole chain
    bool json = false;                 // one JSON object per line
    std::string correlationId;         // --correlation-id
    std::string patientId;             // --patient
    std::string api;                   // --api
    std::string since;                 // --since, as given
    std::string until;                 // --until, as given
    int limit = 0;                     // --limit; 0 = the default
    std::string error;                 // non-empty: unknown switch or missing value
    std::vector<std::string> plain;    // plain arguments, in order
    std::string runtimeWhere;          // set at start: where the instance lock lives, for the log

    static CommandLine Parse(int argc, char** argv);

    // The settings file's full path for this run (needs the application object,
    // which knows the executable's path). With `prepare`, a user configuration
    // directory it moved to is created and a problem doing so is reported on
    // standard error; without, nothing on disk changes (for --status).
    std::string SettingsPath(bool prepare = true) const;
};

const char* UsageText();

// Writes "KemvarAgentApp: <text>" and a line break to standard error, as a
// terminal should get it (see AppendForTerminal): a path or an argument in
// another encoding, or with escape sequences, cannot garble or steer it.
void PrintProblem(const std::string& text);
