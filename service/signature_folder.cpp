/*
 * Takes an engine's signature files from a configured folder and stages them in the product
 * folder. CheckSignatureFolder lists the folder, compares that listing with the one kept for the
 * deployed set and, when they differ, copies the files, dates the copy and writes its listing
 * under the staged name. RecordDeployedFolderSet renames the staged listing to the deployed name,
 * and a check calls the same files up-to-date only after that. The listing thus serves twice: as
 * the identity of a set between checks, and as the test that the folder stood still during a copy.
 */
#include "service/signature_folder.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/version_file.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "service/notification.h"
#include "service/update_download.h"
#include "service/update_schedule.h"

namespace {

// FILETIME counts steps of 100 nanoseconds, so this many make one second.
constexpr ULONGLONG SECOND_UNITS = 10000000ULL;

// CheckSignatureFolder passes the same arguments for either engine, so both tables need the same
// conversions in the same order: the folder in each format, then for copied an unsigned count and
// the date text. The format is chosen at run time, so the compiler cannot check it.
struct FolderTexts {
  const char* setting;
  const char* started;
  const char* upToDate;
  const char* copied;
  const char* listing;  // the deployed set's listing in the product folder
  const char* staging;  // the scratch folder in the product folder
};

const FolderTexts kKavTexts = {
    "KasperskySignatureFolder",
    " Kaspersky signature folder check started: %.200s",
    " Kaspersky Current version is up-to-date. folder %.200s",
    " New Kaspersky signatures copied from folder %.200s: %u files, set of %s.",
    "kasperskyss.source",
    "SAvK",
};

const FolderTexts kBdTexts = {
    "BitDefenderSignatureFolder",
    " Bitdefender signature folder check started: %.200s",
    " Current version is up-to-date. folder %.200s",
    " New signatures copied from folder %.200s: %u files, set of %s.",
    "bitdefender.source",
    "SAv",
};

const FolderTexts& TextsOf(ChannelEngine engine) {
  return engine == ENGINE_KAV ? kKavTexts : kBdTexts;
}

// What libclamav's folder load reads; everything else there (freshclam.dat, .cdiff patches,
// temporaries, partial downloads, locks) is freshclam's own and stays behind.
const char* const kClamKinds[] = {
    ".cvd", ".cld", ".cud", ".hdb", ".hdu", ".hsb", ".hsu", ".mdb", ".mdu", ".msb", ".msu",
    ".ndb", ".ndu", ".ldb", ".ldu", ".sdb", ".zmd", ".rmd", ".pdb", ".gdb", ".wdb", ".cbc",
    ".ftm", ".cfg", ".cdb", ".cat", ".crb", ".idb", ".ioc", ".yar", ".yara", ".pwdb", ".ign",
    ".ign2", ".imp", ".fp", ".sfp", ".db",
};
// What the BitDefender stand-in compiles (engines/bdcore).
const char* const kYaraKinds[] = {".yar", ".yara"};

// A name that is nothing but the suffix does not match: "x.db" ends with ".db", while ".db" itself
// is refused.
bool EndsWith(const char* name, const char* suffix, bool anyCase) {
  const size_t n = strlen(name), k = strlen(suffix);
  if (n <= k) return false;
  return anyCase ? strcasecmp(name + n - k, suffix) == 0 : strcmp(name + n - k, suffix) == 0;
}

// "<product>/kasperskyss.source", or with the "S" of a staged file.
std::string ListingPath(const char* product, ChannelEngine engine, bool staged) {
  return std::string(product) + (staged ? "/S" : "/") + TextsOf(engine).listing;
}

// 0 stands for a version file that could not be read, which std::max in SetDate then ignores.
ULONGLONG VersionOf(const char* path) {
  FILETIME t{};
  return ReadVersionFile(path, &t) ? FileTimeToU64(t) : 0;
}

// The date the copied set gets: its newest file's time, but later than every set this engine
// has now (the product folder's and both instances'), because the engine manager switches to
// the instance whose set is later.
ULONGLONG SetDate(ServiceState* s, ChannelEngine engine, ULONGLONG newest) {
  char local[SERVICE_PATH_WIDTH + 32];
  LocalVersionPath(local, s->productFolder, engine);
  ULONGLONG latest = VersionOf(local);
  for (int instance = 1; instance <= 2; ++instance) {
    char folder[256];
    FormatEngineFolder(folder, s->productFolder, engine, instance);
    latest = std::max(latest, VersionOf((std::string(folder) + VersionFileName(engine)).c_str()));
  }
  const ULONGLONG date = newest - newest % SECOND_UNITS;  // the version text holds seconds
  // With newest at 12:00:05.7 the date is 12:00:05; if the latest set already has 12:00:05, the
  // copy gets 12:00:06. With no version read, latest is 0 and the date stays.
  return latest && date <= latest ? latest + SECOND_UNITS : date;
}

// Also hands the written text back, for the line that logs the set's date.
bool WriteVersion(const char* path, ULONGLONG date, char (&text)[20]) {
  FILETIME t = U64ToFileTime(date);
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&t, &st)) return false;
  FormatVersionText(text, st);
  const int fd = FsOpen(path, FS_WRITE, FS_SHARE_READ, FS_CREATE_ALWAYS, FS_ATTR_NORMAL);
  if (fd < 0) return false;
  DWORD written = 0;
  const bool ok = FsWrite(fd, text, VERSION_TEXT_LENGTH, &written) && FsFlush(fd);
  FsClose(fd);
  return ok;
}

// Copies the set's files into the emptied staging folder (times kept). The failure reason, or
// "" when every file is there.
std::string CopySet(ServiceState* s, ChannelEngine engine, const char* folder,
                    const FolderSet& set) {
  char staging[SERVICE_PATH_WIDTH + 32];
  StagingFolderPath(staging, s->productFolder, engine);
  const std::string slash = std::string(staging) + "/";
  char reason[UPDATE_REASON_WIDTH];
  // Emptied first, so that files of an earlier copy do not mix with this set.
  if (!FsCreateFolders(staging) || !ClearFolder(s, slash.c_str())) {
    snprintf(reason, sizeof reason, "Error accessing file system (%d).",
             static_cast<int>(GetLastError()));
    return reason;
  }
  std::vector<FsEntry> entries;
  FsListFolder(folder, &entries);
  for (const FsEntry& e : entries) {
    if (e.folder || e.link || !IsSignatureFileName(engine, e.name)) continue;
    if (!FsCopy(FsJoin(folder, e.name).c_str(), (slash + e.name).c_str(), FALSE)) {
      snprintf(reason, sizeof reason, "Signature folder %.200s: %.200s not copied (%d).", folder,
               e.name, static_cast<int>(GetLastError()));
      return reason;
    }
  }
  // The other program may have replaced files meanwhile: then the copy is no one set.
  FolderSet after;
  // The listing holds each file's name, size and time, so a file added, removed or grown since the
  // first listing makes the strings differ.
  if (!ListSignatureSet(folder, engine, &after) || after.listing != set.listing) {
    snprintf(reason, sizeof reason, "Signature folder %.200s changed while it was copied.",
             folder);
    return reason;
  }
  return "";
}

}  // namespace

// An empty setting gives false like a missing one, and out is then an empty string in both cases.
bool ReadSignatureFolder(ChannelEngine engine, char (&out)[SERVICE_PATH_WIDTH]) {
  out[0] = '\0';
  if (!RegReadString(SERVICE_SETTINGS_KEY, TextsOf(engine).setting, out, sizeof out)) {
    out[0] = '\0';
    return false;
  }
  return out[0] != '\0';
}

// Case matters for BitDefender only: "a.YAR" is refused there and taken for Kaspersky. Names with
// a leading dot are refused for both.
bool IsSignatureFileName(ChannelEngine engine, const char* name) {
  if (!name[0] || name[0] == '.') return false;
  if (engine == ENGINE_BD)
    return std::any_of(std::begin(kYaraKinds), std::end(kYaraKinds),
                       [&](const char* kind) { return EndsWith(name, kind, false); });
  return std::any_of(std::begin(kClamKinds), std::end(kClamKinds),
                     [&](const char* kind) { return EndsWith(name, kind, true); });
}

// The listing's first line names the folder, so the same files in another folder make a different
// set. On false, out holds that line alone, with zero files.
bool ListSignatureSet(const char* folder, ChannelEngine engine, FolderSet* out) {
  *out = FolderSet{"folder " + std::string(folder) + "\n", 0, 0};
  std::vector<FsEntry> entries;
  if (!FsListFolder(folder, &entries)) return false;
  // Sorted by name, so that equal sets give equal listings whatever order the folder is read in.
  std::sort(entries.begin(), entries.end(),
            [](const FsEntry& a, const FsEntry& b) { return strcmp(a.name, b.name) < 0; });
  for (const FsEntry& e : entries) {
    if (e.folder || e.link || !IsSignatureFileName(engine, e.name)) continue;
    const ULONGLONG time = FileTimeToU64(e.lastWrite);
    char line[320];
    snprintf(line, sizeof line, "%s %llu %llu\n", e.name, static_cast<unsigned long long>(e.size),
             static_cast<unsigned long long>(time));
    out->listing += line;
    out->files++;
    out->newest = std::max(out->newest, time);
  }
  return true;
}

void StagingFolderPath(char (&out)[SERVICE_PATH_WIDTH + 32], const char* product,
                       ChannelEngine engine) {
  snprintf(out, sizeof out, "%s/%s", product, TextsOf(engine).staging);
}

// The outcome starts as failed and changes only for a matching listing, or once the copy, its
// version file and its listing are all written; every other path therefore ends in the failure
// branch with a reason.
void CheckSignatureFolder(ServiceState* s, ChannelEngine engine, const char* folder) {
  const FolderTexts& t = TextsOf(engine);
  ControlChannel* ch = s->view;
  char(&status)[256] = engine == ENGINE_KAV ? ch->KavUpdateStatus : ch->BdUpdateStatus;
  UpdateCheck& check = s->updates[engine];
  ServiceLogf(s, 0, t.started, folder);

  char reason[UPDATE_REASON_WIDTH] = {};
  FolderSet set;
  int outcome = UPDATE_FAILED;
  char date[20] = "";
  if (!ListSignatureSet(folder, engine, &set)) {
    snprintf(reason, sizeof reason, "Signature folder %.200s cannot be read (%d).", folder,
             static_cast<int>(GetLastError()));
  } else if (set.files == 0) {
    snprintf(reason, sizeof reason, "Signature folder %.200s holds no signature file.", folder);
  } else {
    std::string deployed;
    // The result is not tested: an empty string cannot equal set.listing, which holds at least the
    // folder line, so a set with no recorded listing is copied.
    FsReadFile(ListingPath(s->productFolder, engine, false).c_str(), &deployed);
    if (deployed == set.listing) {
      outcome = UPDATE_UP_TO_DATE;
    } else {
      const std::string failed = CopySet(s, engine, folder, set);
      char version[SERVICE_PATH_WIDTH + 32];
      DownloadedVersionPath(version, s->productFolder, engine);
      const std::string staged = ListingPath(s->productFolder, engine, true);
      // The version file and then the staged listing are written only after a complete copy.
      if (!failed.empty())
        CopyText(reason, failed.c_str());
      else if (!WriteVersion(version, SetDate(s, engine, set.newest), date) ||
               !FsReplaceFile(staged.c_str(), set.listing.data(), set.listing.size()))
        snprintf(reason, sizeof reason, "Error accessing file system (%d).",
                 static_cast<int>(GetLastError()));
      else
        outcome = UPDATE_DOWNLOADED;
    }
  }

  // The lines of a check against an update server, the folder named where a reason is given.
  char line[UPDATE_REASON_WIDTH + 64];
  if (outcome == UPDATE_FAILED) {
    ServiceLogf(s, 0, " Get update failed:%s", reason);
    snprintf(line, sizeof line, "Get update failed:%s", reason);
    CopyText(check.Reason, reason);
    if (ch->MailOnUpdateFailure) {
      char mail[UPDATE_REASON_WIDTH + 128];
      snprintf(mail, sizeof mail, UpdateFailureMailFormat(engine), reason);
      SendNotification(s, mail);
    }
  } else if (outcome == UPDATE_UP_TO_DATE) {
    ServiceLogf(s, 0, t.upToDate, folder);
    snprintf(line, sizeof line, "Current version is up-to-date. ");
  } else {
    ServiceLogf(s, 0, t.copied, folder, static_cast<unsigned>(set.files), date);
    snprintf(line, sizeof line, "New update downloaded. ");
  }
  // Cuts the status to 220 characters, within the channel's 256; the log line and check.Reason are
  // not cut here.
  line[220] = '\0';
  CopyText(status, line);
  // The store's default ordering lets a loop that sees this outcome also see the Reason written
  // before it.
  check.Outcome.store(outcome);
}

// Until this rename the deployed listing is the earlier one, so another check of the folder copies
// the set again. A failed rename is only logged and has the same effect.
void RecordDeployedFolderSet(ServiceState* s, ChannelEngine engine) {
  const std::string staged = ListingPath(s->productFolder, engine, true);
  const std::string deployed = ListingPath(s->productFolder, engine, false);
  if (!FsRename(staged.c_str(), deployed.c_str(), TRUE))
    ServiceLogf(s, CSVLOG_ERROR, "Signature folder set not recorded in %s: %d", deployed.c_str(),
                static_cast<int>(GetLastError()));
}
