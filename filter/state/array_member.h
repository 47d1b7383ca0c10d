// The plug-in as a member of an array of gateways (array/shared_config.h): started when the
// registry names the array's etcd endpoints and key prefix, off (nothing started) otherwise.
// Settings that arrive from the array are taken into the running plug-in at once.
#pragma once

// After the settings were loaded: joins the array when it is set (taking its configuration,
// or the last good copy when etcd cannot be reached) and writes the state line to standard
// error and syslog. Nothing happens without the setting.
void StartArrayMember();
void StopArrayMember();

// The array's settings read again from this member's files into the running plug-in: the
// lists, switches and action table of VedraCfg.txt, the shared registry values, and the
// channel's engine switches and notification fields.
void TakeSharedSettings();
