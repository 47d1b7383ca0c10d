/*
 * Reads a script file and calls one function of it in a control made for that run alone. The text
 * is loaded first, so a file that cannot be read costs no engine. The answer or the Error object
 * is then copied into *run before the control is released.
 */
#include "platform/script/script_file.h"

#include <vector>

#include "platform/fs/fs.h"
#include "platform/script/destination_sets.h"

namespace {

bool ReadScript(const char* path, std::string* text, ScriptFileRun* run) {
  int fd = FsOpen(path, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING, FS_ATTR_NORMAL);
  if (fd < 0) {
    run->outcome = ScriptFileOutcome::OpenFailed;
    return false;
  }
  text->assign(SCRIPT_FILE_MAX, '\0');
  DWORD total = 0, got = 0;
  bool ok = true;
  // A read may give fewer bytes than asked, so the loop goes on until the buffer is full or a read
  // gives none; the resize then cuts the unfilled tail.
  while (total < SCRIPT_FILE_MAX) {
    if (!FsRead(fd, text->data() + total, SCRIPT_FILE_MAX - total, &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  FsClose(fd);
  text->resize(total);
  if (!ok) run->outcome = ScriptFileOutcome::ReadFailed;
  return ok;
}

}  // namespace

void RunScriptFile(const char* path, const char* language, const char* procedure,
                   const char* const* args, int count, DWORD timeout, ScriptFileRun* run) {
  *run = ScriptFileRun{};
  std::string code;
  if (!ReadScript(path, &code, run)) return;
  ScriptControl* c = ScriptControlCreate();
  // The class is added while no language is set, so an engine is first made by ScriptSetLanguage.
  if (c == nullptr || ScriptAddClass(c, DestinationSetsClass()) != ScriptResult::Ok ||
      ScriptSetLanguage(c, language) != ScriptResult::Ok) {
    ScriptControlRelease(c);
    run->outcome = ScriptFileOutcome::NoEngine;
    return;
  }
  ScriptSetAllowUI(c, false);
  ScriptSetTimeout(c, timeout);
  ScriptResult r = ScriptAddCode(c, code.c_str());
  std::vector<char> out(SCRIPT_FILE_MAX + 1);
  if (r == ScriptResult::Ok) r = ScriptRun(c, procedure, args, count, out.data(), out.size());
  run->result = r;
  if (r == ScriptResult::Ok) {
    run->outcome = ScriptFileOutcome::Ran;
    run->text = out.data();
  } else {
    run->outcome = ScriptFileOutcome::Failed;
    if (const ScriptError* e = ScriptGetError(c)) {
      run->hasError = true;
      run->error = *e;
    }
  }
  ScriptControlRelease(c);
}
