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

// "/tmp/vendrel-fuzz-<name>-XXXXXX", set as VENDREL_ROOT, with a namespace of its own.
inline std::string MakeFuzzRoot(const char* name) {
  std::string tmpl = std::string("/tmp/vendrel-fuzz-") + name + "-XXXXXX";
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
