// Runs tests/support/page_check.py over a whole interface answer: true when its body nests as
// HTML and every data island parses as XML; *report gets the checker's output (the islands'
// element counts, or what is wrong).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

inline bool CheckPage(const std::string& answer, std::string* report) {
  char path[] = "/tmp/vendrel-page-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  std::ofstream(path, std::ios::binary) << answer;
  const std::string command =
      std::string("python3 '") + VENDREL_SOURCE_DIR + "/tests/support/page_check.py' '" + path + "' 2>&1";
  report->clear();
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return unlink(path), false;
  char block[4096];
  for (size_t n; (n = fread(block, 1, sizeof block, out)) > 0;) report->append(block, n);
  const int status = pclose(out);
  unlink(path);
  return status == 0;
}
