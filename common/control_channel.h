// The ControlChannel: the one named section through which the filter, the service
// and the four scanner worker instances meet, its EngineStatus blocks, the scan and
// rating slot texts, and the names of every kernel object that belongs to it.
// Four separately built programs map this block, so every offset is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/wintypes.h"
#include "platform/time/systime.h"

constexpr DWORD CHANNEL_SIZE = 77276;          // the whole section
constexpr DWORD CHANNEL_SIZE_BY_FILTER = 76252; // Size written when the filter created it

constexpr int CHANNEL_INSTANCES = 2;     // instances 1 and 2 of each engine
constexpr int CHANNEL_ROWS = 3;          // slot rows: instance 0 (none), 1, 2
constexpr int SCAN_SLOTS = 7;
constexpr int RATING_SLOTS = 12;
constexpr int SCAN_COMMAND_WIDTH = 512;
constexpr int SCAN_RESULT_WIDTH = 1024;
constexpr int RATING_REQUEST_WIDTH = 256;
constexpr int RATING_RESULT_WIDTH = 128;
constexpr int OBJECT_NAME_WIDTH = 256;   // buffers for formatted object names

// The administrator's destination-set script in the product folder, run by the service for the
// commands and by the web interface for the destination-set form.
constexpr char DESTINATION_SET_SCRIPT_FILE[] = "zivadiextension.vbs";

// ServiceCommand codes and the states shared by the command and unsafe-sites exchanges.
constexpr int SERVICE_COMMAND_ADD_TO_DESTINATION_SET = 1;
constexpr int SERVICE_COMMAND_SEND_MAIL = 2;
constexpr int EXCHANGE_IDLE = 0;
constexpr int EXCHANGE_POSTED = 1;
constexpr int EXCHANGE_TAKEN = 2;
constexpr int EXCHANGE_DONE = 3;

// Every field already sits on its natural boundary (4 at most), so packing at 4 adds no
// padding anywhere while leaving the fields' natural alignment, so pointers to them are
// ordinary aligned pointers. The asserts below pin every offset.
#pragma pack(push, 4)

struct EngineStatus {
  int32_t Alive;
  // What the instance's engine loaded: libclamav's signatures, or libyara's rules that can
  // report. Both libraries count in 32 bits; 0 until the worker has loaded its set.
  uint32_t SignatureCount;
  uint32_t FailureCount;
  char EngineFolder[256];
  char StatusText[256];
  FILETIME SignatureDate;
  uint32_t Pid;
  int32_t ShutdownRequest;
};

// CommandCode, CommandState and CommandText of the section, as one exchange.
struct ServiceCommand {
  int32_t CommandCode;
  int32_t CommandState;
  char CommandText[1024];
};

struct ControlChannel {
  uint32_t Size;
  char ProductFolder[260];
  int32_t ActiveBdInstance;
  EngineStatus BdInstance[CHANNEL_INSTANCES];
  int32_t ActiveKavInstance;
  EngineStatus KavInstance[CHANNEL_INSTANCES];
  ServiceCommand Command;
  char RatingRequest[RATING_SLOTS][RATING_REQUEST_WIDTH];
  char RatingResult[RATING_SLOTS][RATING_RESULT_WIDTH];
  char RatingScriptPath[512];
  int32_t UnsafeDbUpdateState;
  char UnsafeDbUpdateText[1024];
  char BdCommand[CHANNEL_ROWS][SCAN_SLOTS][SCAN_COMMAND_WIDTH];
  char KavCommand[CHANNEL_ROWS][SCAN_SLOTS][SCAN_COMMAND_WIDTH];
  char BdResult[CHANNEL_ROWS][SCAN_SLOTS][SCAN_RESULT_WIDTH];
  char KavResult[CHANNEL_ROWS][SCAN_SLOTS][SCAN_RESULT_WIDTH];
  FILETIME BdNextUpdate;
  uint32_t BdUpdateHours;
  int32_t BdUpdateBusy;
  char BdUpdateStatus[256];
  FILETIME KavNextUpdate;
  uint32_t KavUpdateHours;
  int32_t KavUpdateBusy;
  char KavUpdateStatus[256];
  uint8_t Reserved1[16];
  int32_t BdAutoUpdate;
  int32_t KavAutoUpdate;
  int32_t BdStartGrace;
  int32_t KavStartGrace;
  char MailFrom[512];
  char MailTo[512];
  char MailServer[512];
  uint32_t MailPort;
  uint8_t MailOnUpdateFailure;
  uint8_t MailOnDatabaseUpdated;
  uint8_t Reserved2[2];
  int32_t Reserved3;
  int32_t Reserved4;
  // Question numbers of the rating slots: the filter numbers each question it posts, the
  // service hands the number back with its answer, so an answer that comes after its asker
  // gave up is never taken for the next question of the slot.
  uint32_t RatingQuestion[RATING_SLOTS];
  uint32_t RatingAnswered[RATING_SLOTS];
  uint8_t Reserved5[1008 - 2 * 4 * RATING_SLOTS];
  // The service that runs the workers: its pid and start time (ServiceIdentity), written by the
  // service at every start and cleared when it stops. A worker whose service is gone ends,
  // unless a new service names itself here in time and takes it over.
  uint32_t ServicePid;
  uint32_t ServiceStartedLow;
  uint32_t ServiceStartedHigh;
  uint8_t Reserved6[4];
};

#pragma pack(pop)

static_assert(sizeof(FILETIME) == 8);

static_assert(offsetof(EngineStatus, Alive) == 0);
static_assert(offsetof(EngineStatus, SignatureCount) == 4);
static_assert(sizeof(EngineStatus::SignatureCount) == 4);
static_assert(offsetof(EngineStatus, FailureCount) == 8);
static_assert(offsetof(EngineStatus, EngineFolder) == 12);
static_assert(offsetof(EngineStatus, StatusText) == 268);
static_assert(offsetof(EngineStatus, SignatureDate) == 524);
static_assert(offsetof(EngineStatus, Pid) == 532);
static_assert(offsetof(EngineStatus, ShutdownRequest) == 536);
static_assert(sizeof(EngineStatus) == 540);

static_assert(sizeof(ServiceCommand) == 1032);

static_assert(offsetof(ControlChannel, Size) == 0);
static_assert(offsetof(ControlChannel, ProductFolder) == 4);
static_assert(offsetof(ControlChannel, ActiveBdInstance) == 264);
static_assert(offsetof(ControlChannel, BdInstance) == 268);
static_assert(offsetof(ControlChannel, BdInstance) + sizeof(EngineStatus) == 808);
static_assert(offsetof(ControlChannel, ActiveKavInstance) == 1348);
static_assert(offsetof(ControlChannel, KavInstance) == 1352);
static_assert(offsetof(ControlChannel, KavInstance) + sizeof(EngineStatus) == 1892);
static_assert(offsetof(ControlChannel, Command) == 2432);
static_assert(offsetof(ControlChannel, Command) + offsetof(ServiceCommand, CommandCode) == 2432);
static_assert(offsetof(ControlChannel, Command) + offsetof(ServiceCommand, CommandState) == 2436);
static_assert(offsetof(ControlChannel, Command) + offsetof(ServiceCommand, CommandText) == 2440);
static_assert(offsetof(ControlChannel, RatingRequest) == 3464);
static_assert(offsetof(ControlChannel, RatingResult) == 6536);
static_assert(offsetof(ControlChannel, RatingScriptPath) == 8072);
static_assert(offsetof(ControlChannel, UnsafeDbUpdateState) == 8584);
static_assert(offsetof(ControlChannel, UnsafeDbUpdateText) == 8588);
static_assert(offsetof(ControlChannel, BdCommand) == 9612);
static_assert(offsetof(ControlChannel, KavCommand) == 20364);
static_assert(offsetof(ControlChannel, BdResult) == 31116);
static_assert(offsetof(ControlChannel, KavResult) == 52620);
static_assert(offsetof(ControlChannel, BdNextUpdate) == 74124);
static_assert(offsetof(ControlChannel, BdUpdateHours) == 74132);
static_assert(offsetof(ControlChannel, BdUpdateBusy) == 74136);
static_assert(offsetof(ControlChannel, BdUpdateStatus) == 74140);
static_assert(offsetof(ControlChannel, KavNextUpdate) == 74396);
static_assert(offsetof(ControlChannel, KavUpdateHours) == 74404);
static_assert(offsetof(ControlChannel, KavUpdateBusy) == 74408);
static_assert(offsetof(ControlChannel, KavUpdateStatus) == 74412);
static_assert(offsetof(ControlChannel, Reserved1) == 74668);
static_assert(offsetof(ControlChannel, BdAutoUpdate) == 74684);
static_assert(offsetof(ControlChannel, KavAutoUpdate) == 74688);
static_assert(offsetof(ControlChannel, BdStartGrace) == 74692);
static_assert(offsetof(ControlChannel, KavStartGrace) == 74696);
static_assert(offsetof(ControlChannel, MailFrom) == 74700);
static_assert(offsetof(ControlChannel, MailTo) == 75212);
static_assert(offsetof(ControlChannel, MailServer) == 75724);
static_assert(offsetof(ControlChannel, MailPort) == 76236);
static_assert(offsetof(ControlChannel, MailOnUpdateFailure) == 76240);
static_assert(offsetof(ControlChannel, MailOnDatabaseUpdated) == 76241);
static_assert(offsetof(ControlChannel, Reserved2) == 76242);
static_assert(offsetof(ControlChannel, Reserved3) == 76244);
static_assert(offsetof(ControlChannel, Reserved4) == 76248);
static_assert(offsetof(ControlChannel, RatingQuestion) == 76252);
static_assert(offsetof(ControlChannel, RatingAnswered) == 76300);
static_assert(offsetof(ControlChannel, Reserved5) == 76348);
static_assert(offsetof(ControlChannel, ServicePid) == 77260);
static_assert(offsetof(ControlChannel, ServiceStartedLow) == 77264);
static_assert(offsetof(ControlChannel, ServiceStartedHigh) == 77268);
static_assert(offsetof(ControlChannel, Reserved6) == 77272);
static_assert(sizeof(ControlChannel) == CHANNEL_SIZE);

// Absolute offsets of the four EngineStatus blocks' fields.
#define VENDREL_ENGINE_OFFSETS(member, base)                                                   \
  static_assert(offsetof(ControlChannel, member) + offsetof(EngineStatus, Alive) == (base));   \
  static_assert(offsetof(ControlChannel, member) + offsetof(EngineStatus, SignatureCount) ==   \
                (base) + 4);                                                                   \
  static_assert(offsetof(ControlChannel, member) + offsetof(EngineStatus, FailureCount) ==     \
                (base) + 8);                                                                   \
  static_assert(offsetof(ControlChannel, member) + offsetof(EngineStatus, EngineFolder) ==     \
                (base) + 12);                                                                  \
  static_assert(offsetof(ControlChannel, member) + offsetof(EngineStatus, StatusText) ==       \
                (base) + 268);                                                                 \
  static_assert(offsetof(ControlChannel, member) + offsetof(EngineStatus, SignatureDate) ==    \
                (base) + 524);                                                                 \
  static_assert(offsetof(ControlChannel, member) + offsetof(EngineStatus, Pid) == (base) + 532); \
  static_assert(offsetof(ControlChannel, member) + offsetof(EngineStatus, ShutdownRequest) ==  \
                (base) + 536)
VENDREL_ENGINE_OFFSETS(BdInstance, 268);
VENDREL_ENGINE_OFFSETS(KavInstance, 1352);
#undef VENDREL_ENGINE_OFFSETS
static_assert(offsetof(ControlChannel, BdInstance) + sizeof(EngineStatus) +
                  offsetof(EngineStatus, ShutdownRequest) == 1344);
static_assert(offsetof(ControlChannel, KavInstance) + sizeof(EngineStatus) +
                  offsetof(EngineStatus, ShutdownRequest) == 2428);
// Slot text arrays: base + (instance x 7 + slot) x width.
static_assert(sizeof(ControlChannel::BdCommand) == 3 * 7 * 512);
static_assert(sizeof(ControlChannel::BdResult) == 3 * 7 * 1024);
static_assert(sizeof(ControlChannel::RatingRequest) == 12 * 256);
static_assert(sizeof(ControlChannel::RatingResult) == 12 * 128);

// Fields polled by another program: the writer finishes the texts, then publishes a state
// with ChannelStore; the reader takes the state with ChannelLoad before it reads the texts.
inline int32_t ChannelLoad(const int32_t& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
inline uint32_t ChannelLoad(const uint32_t& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
inline void ChannelStore(int32_t& field, int32_t value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}
inline void ChannelStore(uint32_t& field, uint32_t value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// The service that runs the workers, named in the channel by its pid and start time (so that
// a reused pid never stands for it). pid 0 clears the name.
void SetChannelService(ControlChannel* channel, uint32_t pid);
// True while the service the channel names is a live process (a zombie is not).
bool ChannelServiceRunning(const ControlChannel* channel);

// The two engines: "Av" is BitDefender (worker QvxAvScan), "AvK" Kaspersky (QvxAvKScan).
enum ChannelEngine { ENGINE_BD = 0, ENGINE_KAV = 1 };

// Instance folder names "Av1", "Av2", "AvK1", "AvK2"; instance 1 or 2, else null.
const char* InstanceFolderName(ChannelEngine engine, int instance);
// The instance number a worker takes from the third character of its first argument:
// "Av1" gives 1, "Av2" gives 2, anything else 0.
int WorkerInstanceNumber(const char* argument);
// The worker's instance name "Av%d" of that number ("Av0" for none).
void FormatInstanceName(char (&out)[8], int instance);

// The version file each engine keeps in its instance folders and in the product folder.
extern const char VERSION_FILE_BD[];   // "bitdefender.txt"
extern const char VERSION_FILE_KAV[];  // "kasperskyss.txt"
const char* VersionFileName(ChannelEngine engine);
// The engine library each worker loads from its instance folder: part of the product, never of
// a signature set ("kavssdi.so", "bdcore.so").
const char* EngineLibraryName(ChannelEngine engine);

// The EngineStatus block of an instance (1 or 2), or null for any other number.
EngineStatus* EngineBlock(ControlChannel* channel, ChannelEngine engine, int instance);
// EngineFolder of an instance: the worker's folder, the instance folder, a trailing "/".
void FormatEngineFolder(char (&out)[256], const char* workerFolder, ChannelEngine engine,
                        int instance);

// One scan slot of one engine row (instance 0..2, slot 0..6): its command and result texts.
struct ScanSlot {
  char* Command;  // SCAN_COMMAND_WIDTH bytes
  char* Result;   // SCAN_RESULT_WIDTH bytes
};
// Both pointers null for an index out of range.
ScanSlot ScanSlotOf(ControlChannel* channel, ChannelEngine engine, int instance, int slot);

// One rating slot 0..11: the site posted and the answer text, and the numbers of the question
// posted last and of the question answered last (read and written with ChannelLoad/Store).
struct RatingSlot {
  char* Request;  // RATING_REQUEST_WIDTH bytes
  char* Result;   // RATING_RESULT_WIDTH bytes
  uint32_t* Question;
  uint32_t* Answered;
};
RatingSlot RatingSlotOf(ControlChannel* channel, int slot);

// Object names, plain (the kernel-object layer adds the namespace). Each formats into
// a 256-byte buffer and returns it.
extern const char CHANNEL_SECTION_NAME[];  // "MONCOMCHANNEL56058"
char* RatingEventName(char (&out)[OBJECT_NAME_WIDTH], int slot);
char* RatingMutexName(char (&out)[OBJECT_NAME_WIDTH], int slot);
char* ScanMutexName(char (&out)[OBJECT_NAME_WIDTH], int slot);
char* ScanCommandEventName(char (&out)[OBJECT_NAME_WIDTH], ChannelEngine engine, int instance,
                           int slot);
char* ScanResultEventName(char (&out)[OBJECT_NAME_WIDTH], ChannelEngine engine, int instance,
                          int slot);
