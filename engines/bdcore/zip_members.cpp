/*
 * Walks a zip in memory depth first with libzip, reading each readable member whole, passing it to
 * the visitor and then opening it in turn when it starts like a zip. WalkArchive loops over the
 * entries and WalkMember handles one of them, calling WalkArchive again for a nested zip. One Walk
 * is shared by all levels, so its counts run across the whole tree. The first result other than
 * Done ends the loops at every level and becomes the answer.
 */
#include "engines/bdcore/zip_members.h"

#include <zip.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

struct Walk {
  const ZipLimits* Limits;
  ZipMemberVisitor Visit;
  void* Context;
  uint64_t Total;
  uint32_t Members;
  const char* LimitName;
};

ZipWalk OverLimit(Walk& walk, const char* name) {
  walk.LimitName = name;
  return ZipWalk::OverLimit;
}

ZipWalk WalkArchive(const void* data, size_t size, Walk& walk, uint32_t depth);

// Reads member index whole into bytes.
ZipWalk ReadMember(zip_t* archive, zip_uint64_t index, const zip_stat_t& st, Walk& walk,
                   std::vector<unsigned char>* bytes) {
  const ZipLimits& limits = *walk.Limits;
  zip_file_t* member = zip_fopen_index(archive, index, 0);
  if (!member) {
    int code = zip_error_code_zip(zip_get_error(archive));
    return code == ZIP_ER_MEMORY ? ZipWalk::Failed : ZipWalk::Damaged;
  }
  ZipWalk result = ZipWalk::Done;
  try {
    bytes->resize(static_cast<size_t>(st.size));
    size_t done = 0;
    for (;;) {
      // An empty member comes straight here. The extra read must answer 0: 1 means more data than
      // declared, and -1 an error found at the end, where libzip checks the CRC.
      if (done == bytes->size()) {
        // The declared size is read; one byte more tells a member longer than declared.
        unsigned char extra;
        zip_int64_t n = zip_fread(member, &extra, 1);
        if (n != 0) result = ZipWalk::Damaged;
        break;
      }
      zip_int64_t n = zip_fread(member, bytes->data() + done, bytes->size() - done);
      if (n <= 0) {
        result = ZipWalk::Damaged;  // a read error, a bad CRC, or shorter than declared
        break;
      }
      done += static_cast<size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    result = ZipWalk::Failed;
  }
  zip_fclose(member);
  // Added only after a full read, and reaching the limit exactly is allowed: with a limit of 100
  // and 60 read so far, a member of 40 passes, while one of 50 ends the walk before the visitor
  // sees it.
  if (result == ZipWalk::Done) {
    walk.Total += bytes->size();
    if (walk.Total > limits.MaxTotalSize)
      return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxScanSize");
  }
  return result;
}

ZipWalk WalkMember(zip_t* archive, zip_uint64_t index, Walk& walk, uint32_t depth) {
  const ZipLimits& limits = *walk.Limits;
  // Counted before any skip, so directories, encrypted members and unsupported methods use up the
  // limit too.
  if (++walk.Members > limits.MaxMembers)
    return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxFiles");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return ZipWalk::Damaged;
  // Encrypted members and methods libzip lacks cannot be read; their bytes were scanned as
  // part of the archive itself, unless encrypted ones are refused.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return limits.RefuseEncrypted ? ZipWalk::Encrypted : ZipWalk::Done;
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
    return ZipWalk::Done;
  if (!(st.valid & ZIP_STAT_SIZE)) return ZipWalk::Damaged;
  if (st.size > limits.MaxMemberSize)
    return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxFileSize");
  const char* name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
  size_t nameLength = strlen(name);
  if (st.size == 0 && nameLength > 0 && name[nameLength - 1] == '/') return ZipWalk::Done;

  std::vector<unsigned char> bytes;
  ZipWalk read = ReadMember(archive, index, st, walk, &bytes);
  if (read != ZipWalk::Done) return read;
  // The view borrows the local buffer and libzip's name, so the visitor must copy whatever it
  // keeps.
  ZipMemberView view{name, depth, bytes.data(), bytes.size()};
  if (!walk.Visit(walk.Context, view)) return ZipWalk::Stopped;
  if (!LooksLikeZip(bytes.data(), bytes.size())) return ZipWalk::Done;
  // With MaxDepth 2, a zip at depth 1 is opened, but a zip among its members, at depth 2, is over
  // the limit. The visitor has already had its raw bytes by then.
  if (depth >= limits.MaxDepth) return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxRecursion");
  return WalkArchive(bytes.data(), bytes.size(), walk, depth + 1);
}

ZipWalk WalkArchive(const void* data, size_t size, Walk& walk, uint32_t depth) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership with the caller: libzip reads data in place, so it must outlive the
  // archive. For a nested zip, WalkMember's buffer stays alive through the recursion.
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return ZipWalk::Failed;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!archive) {
    // A failed open does not take over the source, so it is freed here.
    zip_source_free(source);
    return code == ZIP_ER_MEMORY ? ZipWalk::Failed : ZipWalk::Damaged;
  }
  ZipWalk result = ZipWalk::Done;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) result = ZipWalk::Damaged;
  for (zip_int64_t i = 0; i < count && result == ZipWalk::Done; ++i)
    result = WalkMember(archive, static_cast<zip_uint64_t>(i), walk, depth);
  zip_discard(archive);  // frees the source too
  return result;
}

}  // namespace

// An empty zip starts with its end record instead and does not match.
bool LooksLikeZip(const void* data, size_t size) {
  return size >= 4 && memcmp(data, "PK\x03\x04", 4) == 0;
}

ZipWalk WalkZipMembers(const void* data, size_t size, const ZipLimits& limits,
                       ZipMemberVisitor visit, void* context, const char** limitName) {
  Walk walk{&limits, visit, context, 0, 0, nullptr};
  ZipWalk result = WalkArchive(data, size, walk, 1);
  if (limitName) *limitName = walk.LimitName;
  return result;
}
