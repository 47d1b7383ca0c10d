// The plug-in as a member of an array of gateways (array/shared_config.h): started when the
// registry names the array's etcd endpoints and key prefix, off (nothing started) otherwise.
// Settings that arrive from the array are taken into the running plug-in at once.
#pragma once

#include <string>

// After the settings were loaded: joins the array when it is set (taking its configuration,
// or the last good copy when etcd cannot be reached) and writes the state line to standard
// error and syslog. Nothing happens without the setting.
void StartArrayMember();
void StopArrayMember();

// One setting of the array read again from this member's files into the running plug-in (a
// VedraCfg.txt key with its section, a registry value with section "", "*" for every one): the
// fields it feeds (lists, switches, action-table rows, registry values, and the channel's
// engine switches and notification fields), and no others.
void TakeSharedSettings(const std::string& section, const std::string& key);
