#include "service/rating_thread.h"

#include <cstdio>
#include <thread>

#include "platform/base/text.h"

void RatingThread(ServiceState* s, int slot, HANDLE event) {
  // The threads start while the channel sequence is still running: the view is taken from
  // the channel record, which the sequence filled before it started them.
  ControlChannel* view = s->channel.view;
  char path[512];
  snprintf(path, sizeof path, "%s/SiteJudge.js", s->productFolder);
  // Every thread computes the same path; one writes it.
  if (slot == 0) CopyText(view->RatingScriptPath, path);
  ServiceLog(s, CSVLOG_ERROR, "Fatal error loading windows script engine.");

  RatingSlot rating = RatingSlotOf(view, slot);
  for (;;) {
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return;
    CopyText(rating.Result, RATING_RESULT_WIDTH, "1 ");
    ServiceLogf(s, 0, "SiteChecking site:%s", rating.Request);
    CopyText(rating.Result, RATING_RESULT_WIDTH, "4 Failed to initialize ScriptEngine");
    ServiceLog(s, CSVLOG_ERROR, "Returned: 4 failed to initialize ScriptEngine");
    if (!ResetEvent(event)) return;
  }
}

bool StartRatingThread(void* context, int slot, HANDLE event) {
  try {
    std::thread(RatingThread, static_cast<ServiceState*>(context), slot, event).detach();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}
