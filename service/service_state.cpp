/*
 * Writes log lines when there is a state with logging on, and reads the rating time limit from the
 * registry.
 */
#include "service/service_state.h"

#include <cstdarg>
#include <cstdio>

#include "platform/registry/registry.h"

const char SERVICE_SETTINGS_KEY[] = "Software\\Orlenz\\Vendrel";

void ServiceLog(ServiceState* s, int type, const char* text) {
  if (s && s->logging) CsvLogWrite(&s->log, type, text);
}

void ServiceLogf(ServiceState* s, int type, const char* fmt, ...) {
  if (!s || !s->logging) return;
  // A longer line is cut at 2,047 characters.
  char line[2048];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  CsvLogWrite(&s->log, type, line);
}

DWORD ReadRatingTimeLimit() {
  DWORD value = 0;
  // 50 still gives the default; 51 is used as it stands.
  if (!RegReadDword(SERVICE_SETTINGS_KEY, "SiteJudgeTimeOut", &value) || value <= 50)
    return DEFAULT_RATING_TIME_LIMIT;
  return value;
}
