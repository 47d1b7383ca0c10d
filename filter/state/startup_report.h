// The start-up report: the settings in effect in plain words (traffic scanning, each engine, who
// may use the web interface, what is not scanned, the action table's rows that differ from the
// built-in ones, the blocked-request log and the debug log), then a warning for every value that
// is not what its reader expects (config_check.h). The plug-in writes it once at start to the
// proxy's standard error and to syslog; vendrel-status prints the same lines.
#pragma once

#include <string>
#include <vector>

#include "filter/state/configuration.h"

// The report's lines without line ends; warnings come last and begin with "WARNING: ".
void StartupReportLines(const Settings& settings, std::vector<std::string>* lines);

// Writes the report's lines, each prefixed "VedraPlg: ", to standard error and each as one
// syslog record (warnings as warnings).
void WriteStartupReport(const Settings& settings);
