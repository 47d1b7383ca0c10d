#include "service/rating_thread.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "service/rating_categories.h"
#include "service/destination_set.h"

namespace {

constexpr size_t kAnswerKeep = 1022;   // characters of the script's answer kept
constexpr size_t kAnswerWidth = 125;   // the slot gets at most 124 characters
constexpr size_t kAppendBelow = 100;   // a shorter "7 " answer gets the set script's answer
constexpr size_t kAppendChars = 20;

// Reads the script into the zeroed buffer (at most RATING_SCRIPT_READ_MAX bytes); the system
// error when the file cannot be opened (*opened false) or read.
bool ReadScript(RatingThreadState* t, bool* opened, DWORD* error) {
  memset(t->script, 0, sizeof t->script);
  t->loaded = false;
  int fd = FsOpen(t->scriptPath, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                  FS_ATTR_NORMAL);
  *opened = fd >= 0;
  if (fd < 0) {
    *error = GetLastError();
    return false;
  }
  DWORD got = 0;
  DWORD total = 0;
  bool ok = true;
  while (total < RATING_SCRIPT_READ_MAX) {
    if (!FsRead(fd, t->script + total, RATING_SCRIPT_READ_MAX - total, &got)) {
      *error = GetLastError();
      ok = false;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  FsClose(fd);
  t->loaded = ok;
  return ok;
}

// Language, options and the script text; an error raised by the code is kept for the runs.
void ConfigureEngine(ServiceState* s, RatingThreadState* t) {
  ScriptSetLanguage(t->engine, "JScript");
  ScriptSetAllowUI(t->engine, false);
  ScriptSetTimeout(t->engine, s->ratingTimeLimit);
  t->codeFailed = false;
  if (ScriptAddCode(t->engine, t->script) == ScriptResult::Error) {
    t->codeFailed = true;
    t->codeError = *ScriptGetError(t->engine);
    ServiceLogf(s, CSVLOG_ERROR, "Script error. %s", t->codeError.description);
  }
}

// Request loop step 3: the script path changed since it was loaded. Only a script in the
// service's own folder is taken: the path comes through the channel, which other programs
// write. False when the new script cannot be had (the answer is written).
bool ReloadIfMoved(ServiceState* s, RatingThreadState* t, char* answer) {
  char path[sizeof t->scriptPath];
  CopyText(path, s->channel.view->RatingScriptPath);
  if (strcmp(path, t->scriptPath) == 0) return true;
  ServiceLogf(s, 0, " SiteJudge path loaded:%s", t->scriptPath);
  ServiceLogf(s, 0, " SiteJudge path%s", path);
  CopyText(t->scriptPath, path);
  const size_t folder = strlen(s->productFolder);
  bool opened = false;
  DWORD error = 0;
  const bool inFolder = strncmp(path, s->productFolder, folder) == 0 && path[folder] == '/' &&
                        strchr(path + folder + 1, '/') == nullptr;
  if (!inFolder) {
    memset(t->script, 0, sizeof t->script);
    t->loaded = false;
    ServiceLogf(s, CSVLOG_ERROR, "Failed to open SiteJudge.js. Error:0x%x", ERROR_ACCESS_DENIED);
  } else if (!ReadScript(t, &opened, &error)) {
    ServiceLogf(s, CSVLOG_ERROR,
                opened ? "Failed to read SiteJudge.js. Error:0x%x" : "Failed to open SiteJudge.js. Error:0x%x",
                static_cast<unsigned>(error));
  }
  if (!t->loaded) {
    ServiceLog(s, CSVLOG_ERROR, "Failed to read SiteJudge script.");
    CopyText(answer, kAnswerWidth, "4 Failed to read SiteJudge script");
    return false;
  }
  ScriptReset(t->engine);
  MakeCategoriesClass(s->productFolder, &t->categories);
  ScriptAddClass(t->engine, &t->categories);
  ConfigureEngine(s, t);
  return true;
}

// The answer of a failed run: the Error object when the engine has one, else the call's code.
void FailedRun(ServiceState* s, const ScriptError* e, ScriptResult r, char* answer) {
  if (e != nullptr) {
    ServiceLog(s, CSVLOG_ERROR, "Script error.");
    snprintf(answer, kAnswerWidth, "4 0x%08x Line:%d.%.94s", static_cast<unsigned>(e->number),
             e->line, e->description);
  } else {
    snprintf(answer, kAnswerWidth, "4 Exception 0x%08x in SiteJudge.js Script.",
             static_cast<unsigned>(r));
    ServiceLog(s, CSVLOG_ERROR, "Script exception.");
  }
}

// Request loop steps 4 to 6: the script's rating of site, with a code-7 answer's destination
// set handled.
void Rate(ServiceState* s, RatingThreadState* t, const char* site, char* answer) {
  if (t->codeFailed) {
    FailedRun(s, &t->codeError, ScriptResult::Error, answer);
    return;
  }
  const char* args[3] = {site, "not in use", "not in use"};
  char text[kAnswerKeep + 1];
  ScriptResult r = ScriptRun(t->engine, "SiteJudge", args, 3, text, sizeof text);
  if (r != ScriptResult::Ok) {
    FailedRun(s, ScriptGetError(t->engine), r, answer);
    return;
  }
  ServiceLogf(s, 0, "SiteChecking result:%s", text);
  if (strncmp(text, "7 ", 2) == 0) {
    char set[RATING_SET_NAME_WIDTH];
    RatingSetName(text, set);
    char command[1024];
    snprintf(command, sizeof command, "%.255s %.62s", site, set);
    RunDestinationSetScript(s, command);
    ServiceLog(s, 0, command);
    const size_t length = strlen(text);
    // After a separator and whole ("Added to " and a set name of up to 62 characters), without
    // the line end a failure text carries.
    if (length < kAppendBelow) {
      for (size_t n = strlen(command); n > 0 && strchr(" \r\n", command[n - 1]) != nullptr; --n)
        command[n - 1] = '\0';
      snprintf(text + length, sizeof text - length, ". %.72s", command);
    }
  }
  CopyText(answer, kAnswerWidth, text);
}

}  // namespace

void RatingSetName(const char* answer, char (&name)[RATING_SET_NAME_WIDTH]) {
  CopyText(name, "Adult");
  if (answer[0] == '\0') return;
  const char* open = strchr(answer + 1, '[');
  if (open == nullptr) return;
  const char* close = strchr(open + 1, ']');
  if (close == nullptr) return;
  const size_t length = static_cast<size_t>(close - open - 1);
  if (length < 2 || length > RATING_SET_NAME_WIDTH - 1) return;
  memcpy(name, open + 1, length);
  name[length] = '\0';
}

bool PrepareRatingThread(ServiceState* s, RatingThreadState* t) {
  // 2. The path (the channel's copy is written once, when the threads are started).
  snprintf(t->scriptPath, sizeof t->scriptPath, "%s/SiteJudge.js", s->productFolder);
  // 3. The script; a missing or unreadable file leaves the empty text.
  bool opened = false;
  DWORD error = 0;
  ReadScript(t, &opened, &error);
  // 4. The engine.
  t->engine = ScriptControlCreate();
  if (t->engine == nullptr) {
    // 5. No engine: the failure loop answers.
    ServiceLogf(s, CSVLOG_ERROR, "Error loading script engine: 0x%08x",
                static_cast<unsigned>(ScriptResult::OutOfMemory));
    return false;
  }
  MakeCategoriesClass(s->productFolder, &t->categories);
  ScriptAddClass(t->engine, &t->categories);
  ConfigureEngine(s, t);
  return true;
}

uint32_t ServeRatingRequest(ServiceState* s, RatingThreadState* t) {
  RatingSlot slot = RatingSlotOf(s->channel.view, t->slot);
  // 2. Taken. The question's number is read before its site: the asker writes the site first.
  const uint32_t question = ChannelLoad(*slot.Question);
  char site[RATING_REQUEST_WIDTH];
  CopyText(slot.Result, RATING_RESULT_WIDTH, "1 ");
  CopyText(site, slot.Request);
  ServiceLogf(s, 0, "SiteChecking site:%s", site);
  char answer[kAnswerWidth] = "";
  try {
    // 3. to 6.
    if (ReloadIfMoved(s, t, answer)) Rate(s, t, site, answer);
  } catch (...) {
    try {
      ServiceLog(s, CSVLOG_ERROR, "Script exception 1.");
      CopyText(answer, "4 Exception in SiteJudge Script");
    } catch (...) {
      CopyText(answer, "4 Exception in exception catching.");
    }
  }
  // 7. The answer, then the number of the question it answers.
  CopyText(slot.Result, RATING_RESULT_WIDTH, answer);
  ChannelStore(*slot.Answered, question);
  return question;
}

void ReleaseRatingThread(RatingThreadState* t) {
  ScriptControlRelease(t->engine);
  t->engine = nullptr;
}

void RatingThread(ServiceState* s, int slot, HANDLE event) {
  auto* t = new (std::nothrow) RatingThreadState{};
  if (t != nullptr) t->slot = slot;
  const bool engine = t != nullptr && PrepareRatingThread(s, t);
  if (t == nullptr) ServiceLog(s, CSVLOG_ERROR, "Fatal error loading windows script engine.");
  RatingSlot rating = RatingSlotOf(s->channel.view, slot);
  for (;;) {
    // 1. A request.
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) break;
    uint32_t served = 0;
    if (engine) {
      served = ServeRatingRequest(s, t);
    } else {
      served = ChannelLoad(*rating.Question);
      CopyText(rating.Result, RATING_RESULT_WIDTH, "1 ");
      ServiceLogf(s, 0, "SiteChecking site:%s", rating.Request);
      CopyText(rating.Result, RATING_RESULT_WIDTH, "4 Failed to initialize ScriptEngine");
      ChannelStore(*rating.Answered, served);
      ServiceLog(s, CSVLOG_ERROR, "Returned: 4 failed to initialize ScriptEngine");
    }
    // 8. Ready for the next one. A question posted while this one was answered found the event
    // set already: it is served next instead of waiting for an event that will not come.
    if (!ResetEvent(event)) break;
    if (ChannelLoad(*rating.Question) != served) SetEvent(event);
  }
  if (t != nullptr) ReleaseRatingThread(t);
  delete t;
}

bool StartRatingThread(void* context, int slot, HANDLE event) {
  auto* s = static_cast<ServiceState*>(context);
  // The threads start while the channel sequence is still running: they take the view from
  // the channel record, which the sequence filled before it started them. Slot 0 writes the
  // path every thread compares with, before any thread runs.
  if (slot == 0) {
    char path[512];
    snprintf(path, sizeof path, "%s/SiteJudge.js", s->productFolder);
    CopyText(s->channel.view->RatingScriptPath, path);
  }
  try {
    std::thread(RatingThread, s, slot, event).detach();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}
