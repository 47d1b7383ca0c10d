/*
 * Reads every readable member of a zip to its end to learn whether the archive is intact, without
 * keeping the output except for members that may be zips themselves. CheckArchive goes through the
 * members, CheckMember reads one, and CheckNested opens a buffered member and returns to
 * CheckArchive one level deeper. A single ZipWalk is shared by all levels, so the entry and byte
 * counts cover nested archives too. The first result other than Intact ends the whole check.
 */
#include "engines/kavssdi/zip_check.h"

#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kReadChunk = 64 * 1024;

struct ZipWalk {
  const ZipCheckLimits* Limits;
  const std::atomic<bool>* Stop;
  uint64_t BytesRead;
  uint32_t Entries;
  const char* LimitName;
};

// A null Stop means the check cannot be canceled. Relaxed order is enough, as no other data is
// read on the strength of the flag.
bool Stopped(const ZipWalk& walk) { return walk.Stop && walk.Stop->load(std::memory_order_relaxed); }

ZipCheck OverLimit(ZipWalk& walk, const char* name) {
  walk.LimitName = name;
  return ZipCheck::OverLimit;
}

// Opening failures that say "cannot be read by us", not "broken": such members are left to libclamav.
bool IsUnreadableByDesign(int zipError) {
  return zipError == ZIP_ER_NOPASSWD || zipError == ZIP_ER_WRONGPASSWD ||
         zipError == ZIP_ER_ENCRNOTSUPP || zipError == ZIP_ER_COMPNOTSUPP;
}

ZipCheck CheckArchive(zip_t* archive, ZipWalk& walk, uint32_t depth);

ZipCheck CheckNested(std::vector<unsigned char>& bytes, ZipWalk& walk, uint32_t depth) {
  zip_error_t error;
  zip_error_init(&error);
  // The source points into bytes without copying, so the vector has to outlive inner; CheckMember
  // holds it during this call.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return ZipCheck::Failed;
  }
  zip_t* inner = zip_open_from_source(source, ZIP_RDONLY, &error);
  int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!inner) {
    // libzip takes over the source only when opening succeeds; after a failure it still has to be
    // freed here.
    zip_source_free(source);
    return code == ZIP_ER_MEMORY ? ZipCheck::Failed : ZipCheck::Damaged;
  }
  ZipCheck result = CheckArchive(inner, walk, depth);
  zip_discard(inner);  // frees the source as well
  return result;
}

ZipCheck CheckMember(zip_t* archive, zip_uint64_t index, ZipWalk& walk, uint32_t depth) {
  const ZipCheckLimits& limits = *walk.Limits;
  // Counted before anything else, so encrypted, unsupported and nested members all use up the
  // limit.
  if (++walk.Entries > limits.MaxFiles) return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxFiles");

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return ZipCheck::Damaged;
  bool sizeKnown = (st.valid & ZIP_STAT_SIZE) != 0;
  // A declared size over the limit is refused before any decompression, and also for encrypted
  // members, since this precedes the skips below.
  if (sizeKnown && st.size > limits.MaxFileSize)
    return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxFileSize");
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return ZipCheck::Intact;
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
    return ZipCheck::Intact;

  zip_file_t* member = zip_fopen_index(archive, index, 0);
  if (!member) {
    int code = zip_error_code_zip(zip_get_error(archive));
    if (IsUnreadableByDesign(code)) return ZipCheck::Intact;
    return code == ZIP_ER_MEMORY ? ZipCheck::Failed : ZipCheck::Damaged;
  }

  // A member that is a zip itself is kept in memory (within the cap) to be checked in turn.
  bool mayNest = depth + 1 < limits.MaxDepth && (!sizeKnown || st.size <= limits.MaxNestedBuffer);
  std::vector<unsigned char> nested;
  std::vector<unsigned char> chunk(kReadChunk);
  uint64_t memberBytes = 0;
  ZipCheck result = ZipCheck::Intact;
  for (;;) {
    // Asked before each chunk, so canceling waits for at most one 64 KiB read.
    if (Stopped(walk)) {
      result = ZipCheck::Canceled;
      break;
    }
    zip_int64_t n = zip_fread(member, chunk.data(), chunk.size());
    // libzip compares the checksum when a member has been read to its end, so wrong content shows
    // up here as a read error.
    if (n < 0) {
      int code = zip_error_code_zip(zip_file_get_error(member));
      result = code == ZIP_ER_MEMORY ? ZipCheck::Failed : ZipCheck::Damaged;
      break;
    }
    if (n == 0) break;
    // Only the first chunk decides, while memberBytes is still 0; other members are then read
    // without being buffered.
    if (memberBytes == 0 && !StartsAsZip(chunk.data(), static_cast<size_t>(n))) mayNest = false;
    memberBytes += static_cast<uint64_t>(n);
    walk.BytesRead += static_cast<uint64_t>(n);
    // The declared size may be absent or untrue, so the bytes really produced are measured as
    // well.
    if (memberBytes > limits.MaxFileSize) {
      result = OverLimit(walk, "Heuristics.Limits.Exceeded.MaxFileSize");
      break;
    }
    if (walk.BytesRead > limits.MaxScanSize) {
      result = OverLimit(walk, "Heuristics.Limits.Exceeded.MaxScanSize");
      break;
    }
    if (mayNest) {
      if (nested.size() + static_cast<size_t>(n) > limits.MaxNestedBuffer) {
        // A member of unknown size can outgrow the cap. Its buffer is given up, but reading goes
        // on so that the rest is still checked.
        mayNest = false;
        nested.clear();
        nested.shrink_to_fit();
      } else {
        nested.insert(nested.end(), chunk.data(), chunk.data() + n);
      }
    }
  }
  zip_fclose(member);
  if (result != ZipCheck::Intact) return result;
  // A member declared as 100 bytes that yields 90 is damaged even if no read failed.
  if (sizeKnown && memberBytes != st.size) return ZipCheck::Damaged;
  // This member's buffer stays in memory while the inner archive is checked, so each nesting level
  // can hold up to MaxNestedBuffer bytes.
  if (mayNest && !nested.empty()) return CheckNested(nested, walk, depth + 1);
  return ZipCheck::Intact;
}

ZipCheck CheckArchive(zip_t* archive, ZipWalk& walk, uint32_t depth) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return ZipCheck::Damaged;
  // An archive without members passes as Intact.
  for (zip_int64_t i = 0; i < count; ++i) {
    ZipCheck result = CheckMember(archive, static_cast<zip_uint64_t>(i), walk, depth);
    if (result != ZipCheck::Intact) return result;
  }
  return ZipCheck::Intact;
}

}  // namespace

bool StartsAsZip(const void* head, size_t length) {
  // This is the signature of a member header, so an empty zip, which begins with its end record,
  // does not match.
  return length >= 4 && memcmp(head, "PK\x03\x04", 4) == 0;
}

ZipCheck CheckZipFile(int fd, const ZipCheckLimits& limits, const std::atomic<bool>* stop,
                      const char** limitName) {
  ZipWalk walk{&limits, stop, 0, 0, nullptr};
  // zip_fdopen takes over the descriptor it is given on success, so it gets a copy and the
  // caller's fd stays open. Both share one file position, which the check may move.
  int copy = dup(fd);
  if (copy < 0) return ZipCheck::Failed;
  int error = 0;
  zip_t* archive = zip_fdopen(copy, 0, &error);
  if (!archive) {
    // After a failed open the copy still belongs to this function.
    close(copy);
    return error == ZIP_ER_MEMORY ? ZipCheck::Failed : ZipCheck::Damaged;
  }
  ZipCheck result = CheckArchive(archive, walk, 0);
  // Discarding closes the archive and the copied descriptor without writing anything back.
  zip_discard(archive);
  if (limitName) *limitName = walk.LimitName;
  return result;
}
