// vendrel-status's settings section: the plug-in's start-up report (filter/state), made from the
// registry values and VedraCfg.txt exactly as the plug-in reads them when it starts.
#pragma once

#include <cstdio>

void PrintSettings(FILE* out);
