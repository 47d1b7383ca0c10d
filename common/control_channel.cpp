/*
 * Turns an engine, instance and slot into the matching place in the shared block or the matching
 * kernel object name, and records which service process is in charge. Nothing is kept here between
 * calls: the functions work on the caller's channel and buffers, or return constant strings.
 * Programs find each other's objects by these names alone, so a changed format in one of them
 * would leave it waiting on objects nobody else uses.
 */
#include "common/control_channel.h"

#include <cstdio>
#include <cstring>

#include "platform/base/proc_stat.h"

const char VERSION_FILE_BD[] = "bitdefender.txt";
const char VERSION_FILE_KAV[] = "kasperskyss.txt";
const char CHANNEL_SECTION_NAME[] = "MONCOMCHANNEL56058";

// Any value other than ENGINE_KAV counts as the other engine, here and in the functions below.
static const char* EnginePrefix(ChannelEngine engine) {
  return engine == ENGINE_KAV ? "AvK" : "Av";
}

static bool ValidInstance(int instance) { return instance == 1 || instance == 2; }

const char* InstanceFolderName(ChannelEngine engine, int instance) {
  static const char* const names[2][2] = {{"Av1", "Av2"}, {"AvK1", "AvK2"}};
  if (!ValidInstance(instance)) return nullptr;
  return names[engine == ENGINE_KAV ? 1 : 0][instance - 1];
}

// Only the third character counts: "xx2" gives 2, while "AvK2" gives 0 because its third character
// is K. strnlen reads no further than those three.
int WorkerInstanceNumber(const char* argument) {
  if (!argument || strnlen(argument, 3) < 3) return 0;
  return argument[2] == '1' ? 1 : argument[2] == '2' ? 2 : 0;
}

void FormatInstanceName(char (&out)[8], int instance) {
  snprintf(out, sizeof out, "Av%d", ValidInstance(instance) ? instance : 0);
}

const char* VersionFileName(ChannelEngine engine) {
  return engine == ENGINE_KAV ? VERSION_FILE_KAV : VERSION_FILE_BD;
}

const char* EngineLibraryName(ChannelEngine engine) {
  return engine == ENGINE_KAV ? "kavssdi.so" : "bdcore.so";
}

// Instances count from 1 but the array from 0, so instance 2 is element 1. Scan slot rows are not
// shifted like this.
EngineStatus* EngineBlock(ControlChannel* channel, ChannelEngine engine, int instance) {
  if (!channel || !ValidInstance(instance)) return nullptr;
  return engine == ENGINE_KAV ? &channel->KavInstance[instance - 1]
                              : &channel->BdInstance[instance - 1];
}

// A path too long for the buffer is cut at 255 characters. The instance is not checked, and a null
// folder gives "/Av1/" for instance 1.
void FormatEngineFolder(char (&out)[256], const char* workerFolder, ChannelEngine engine,
                        int instance) {
  snprintf(out, sizeof out, "%s/%s%d/", workerFolder ? workerFolder : "", EnginePrefix(engine),
           instance);
}

// Row 0 is accepted here, unlike in EngineBlock, so the instance is used as the index unchanged.
ScanSlot ScanSlotOf(ControlChannel* channel, ChannelEngine engine, int instance, int slot) {
  if (!channel || instance < 0 || instance >= CHANNEL_ROWS || slot < 0 || slot >= SCAN_SLOTS)
    return {nullptr, nullptr};
  if (engine == ENGINE_KAV)
    return {channel->KavCommand[instance][slot], channel->KavResult[instance][slot]};
  return {channel->BdCommand[instance][slot], channel->BdResult[instance][slot]};
}

RatingSlot RatingSlotOf(ControlChannel* channel, int slot) {
  if (!channel || slot < 0 || slot >= RATING_SLOTS) return {nullptr, nullptr, nullptr, nullptr};
  return {channel->RatingRequest[slot], channel->RatingResult[slot],
          &channel->RatingQuestion[slot], &channel->RatingAnswered[slot]};
}

// The slot is formatted as given, with no range check. Returning the buffer lets a call stand
// directly as an argument.
char* RatingEventName(char (&out)[OBJECT_NAME_WIDTH], int slot) {
  snprintf(out, sizeof out, "MONSYNCCOMEVENTCHANNEL56058-%d", slot);
  return out;
}

char* RatingMutexName(char (&out)[OBJECT_NAME_WIDTH], int slot) {
  snprintf(out, sizeof out, "56058VedraComSlot-%d", slot);
  return out;
}

char* ScanMutexName(char (&out)[OBJECT_NAME_WIDTH], int slot) {
  snprintf(out, sizeof out, "56058VedraCMDSlot-%d", slot);
  return out;
}

char* ScanCommandEventName(char (&out)[OBJECT_NAME_WIDTH], ChannelEngine engine, int instance,
                           int slot) {
  snprintf(out, sizeof out, "MONSYNCCmdEVENTCHANNEL56058-%s%d-%d", EnginePrefix(engine),
           instance, slot);
  return out;
}

char* ScanResultEventName(char (&out)[OBJECT_NAME_WIDTH], ChannelEngine engine, int instance,
                          int slot) {
  snprintf(out, sizeof out, "MONSYNCCmdResultEVENTCHANNEL56058-%s%d-%d", EnginePrefix(engine),
           instance, slot);
  return out;
}

void SetChannelService(ControlChannel* channel, uint32_t pid) {
  const uint64_t started = pid ? ProcStartTime(static_cast<int>(pid), 0) : 0;
  // The pid goes last and is cleared first, so a reader never pairs it with another's time.
  ChannelStore(channel->ServicePid, 0u);
  ChannelStore(channel->ServiceStartedLow, static_cast<uint32_t>(started));
  ChannelStore(channel->ServiceStartedHigh, static_cast<uint32_t>(started >> 32));
  // A start time of 0 means none was found for the pid; the name then stays cleared.
  ChannelStore(channel->ServicePid, started ? pid : 0u);
}

// The start time is put together from two 32-bit halves: low 5 and high 1 give 0x100000005. During
// SetChannelService the pid reads 0 or the times may not match, so a single false can also mean
// that the name is just changing.
bool ChannelServiceRunning(const ControlChannel* channel) {
  const uint32_t pid = ChannelLoad(channel->ServicePid);
  const uint64_t started = ChannelLoad(channel->ServiceStartedLow) |
                           static_cast<uint64_t>(ChannelLoad(channel->ServiceStartedHigh)) << 32;
  return pid != 0 && started != 0 && ProcStartTime(static_cast<int>(pid), 0) == started;
}
