// A second look at the settings start-up has read: every registry value and every line of
// "VedraCfg.txt" that is not what its reader expects (a number that is not a number, a value out
// of range or too long, an unknown section or key, a repeated one, a rule the reader never
// reaches, a file that is missing, empty or unreadable) gives one warning that names where it
// stands, what it says and what it therefore means. Values keep the meaning their readers give
// them ("ScanOn=true" still reads as 0); the warning says so.
#pragma once

#include <string>
#include <vector>

#include "filter/state/configuration.h"

// Appends the warnings about the values behind settings (as LoadConfiguration left them), in the
// order start-up reads the values.
void CheckConfiguration(const Settings& settings, std::vector<std::string>* warnings);
