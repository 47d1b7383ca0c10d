// A temporary machine root and kernel-object namespace for one fuzz process, removed when the
// process ends normally (libFuzzer's end of run, the replay program's end).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string& FuzzRootPath() {
  static std::string root;
  return root;
}

// "<base>/vendrel-fuzz-<name>-XXXXXX", set as VENDREL_ROOT, with a namespace of its own. The
// base is /dev/shm where there is one: on a disk file system the targets that write files per
// input (a config write ends in fsync, a truncated file is flushed on close) spent most of their
// time waiting for the disk. $VENDREL_FUZZ_TMP chooses another base.
inline std::string MakeFuzzRoot(const char* name) {
  const char* base = getenv("VENDREL_FUZZ_TMP");
  if (base == nullptr || base[0] == '\0')
    base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/vendrel-fuzz-" + name + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  FuzzRootPath() = tmpl;
  setenv("VENDREL_ROOT", tmpl.c_str(), 1);
  setenv("VENDREL_NAMESPACE", (std::string("fuzz") + name + std::to_string(getpid()) + "-").c_str(), 1);
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(FuzzRootPath(), ignored);
  });
  return tmpl;
}
