// What the parts of the program below the application object are given
// instead of reaching for process-wide state: the settings read at start-up
// and the table of bound library functions.
#pragma once

#include "binding/BoundLibraries.h"
#include "config/AppSettings.h"

struct AppContext
{
    const AppSettings& settings;
    const BoundFunctions& bound;
};
