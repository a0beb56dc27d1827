#pragma once

#include <string>
#include <vector>

// What the command line asks for. Switches begin with "-" (and "/startup",
// which the start-at-logon entry passes and which changes nothing); the first
// plain argument names the directory of the settings file.
struct CommandLine
{
    bool headless = false;
    bool help = false;
    bool version = false;
    std::string error;                 // non-empty: unknown switch or missing value
    std::vector<std::string> plain;    // plain arguments, in order

    static CommandLine Parse(int argc, char** argv);
};

const char* UsageText();
