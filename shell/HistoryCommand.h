#pragma once

#include "shell/CommandLine.h"

// --history and --trace: reads the message journal of the settings directory
// the command line names (the running agent goes on writing it meanwhile) and
// prints what matches. Returns the exit status: 0 with records, 1 with none
// (or no readable journal), 2 on a bad argument.
int RunHistory(int argc, char** argv, const CommandLine& line);
