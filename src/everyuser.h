// Every user of the machine (/allusers).
#pragma once

#include "commandline.h"
#include "output.h"

#include <windows.h>

// Every user of the machine, one block each, and a line that sums up; returns the exit code.
int RunAllUsers(const Command& command, const SYSTEMTIME& started, Output& out);
