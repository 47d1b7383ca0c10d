// An array's shared configuration: the settings the pages edit (the VedraCfg.txt sections, the
// registry values) and the proxy's destination sets live under a key prefix in etcd. A write
// through the profile, registry or isaadmin layer goes to etcd first, as a transaction on the
// key's revision, and is written here only when etcd took it; changes made on other members
// arrive through a watch and are written here. The last good copy stays on disk, and a member
// that cannot reach etcd starts from it and refuses changes until etcd is back.
//
// Each member also keeps a key of its own under the prefix on a lease it renews, and writes
// the proxy's "array" file from the members listed there; a member that stops drops out.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum class ArrayState { kOff, kInStep, kLost };
const char* ArrayStateText(ArrayState state);

struct ArraySettings {
  std::string endpoints;  // "ArrayEtcdEndpoints": "http://10.0.0.1:2379,http://10.0.0.2:2379"
  std::string prefix;     // "ArrayKeyPrefix": "/vendrel/site-a"
  std::string address;    // "ArrayMemberAddress": where clients reach this member's proxy
};

struct ArrayMember {
  std::string name;     // its proxy's "server_name"
  std::string address;  // its "ArrayMemberAddress" ("" when it names none)
};

// What the process shares and where it keeps its copies.
struct SharedConfigPlaces {
  std::string configFile;   // VedraCfg.txt
  std::string registryKey;  // the key whose values are shared
  std::string proxyFolder;  // the proxy's configuration folder (destination sets)
  std::string copyFile;     // the last good copy
  std::string stateFile;    // the state line for vendrel-status
  // Called after a setting was written here from the array (or put back after a refusal), so
  // the process takes it into memory: a profile key with its section, a registry value with
  // section "", or "*" for all of them. Runs on the watch thread or the refused writer's.
  std::function<void(const std::string& section, const std::string& key)> applied;
};

// Reads "ArrayEtcdEndpoints" and "ArrayKeyPrefix" under registryKey: false (the array is off)
// unless both are set.
bool ReadArraySettings(const char* registryKey, ArraySettings* out);

// Takes the configuration from etcd (a fresh prefix is seeded from this member's settings) or,
// when etcd cannot be reached, from the last good copy; then installs the write hooks and the
// watch. One array per process.
ArrayState StartSharedConfig(const ArraySettings& settings, const SharedConfigPlaces& places);
void StopSharedConfig();
ArrayState SharedConfigState();
// The members etcd listed when last asked (every few seconds while in step).
std::vector<ArrayMember> SharedConfigMembers();
// One line for the start-up report and vendrel-status.
std::string SharedConfigStatusLine();
// The refusal text of this thread's last refused write ("" when none), and forgets it.
std::string TakeSharedConfigRefusal();

// For tests: while paused, changes that the watch brings wait before they are taken, as they
// would on a member whose watch is slow; writes here go on.
void PauseSharedConfigWatch(bool paused);

// The line a running member last wrote to its state file, "" when there is none.
std::string ReadSharedConfigStateFile(const std::string& stateFile);
