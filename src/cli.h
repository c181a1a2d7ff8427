// The command line: the same cleanup actions as the window, for scripts and
// device-management tools, judged by exit code, output and log.
#pragma once

#include "commandline.h"

// Runs what `parsed` asks for, without any window; returns the exit code.
int RunCommandLine(const ParsedCommandLine& parsed, const wchar_t* commandLine);
