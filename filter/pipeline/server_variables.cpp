#include "filter/pipeline/server_variables.h"

#include <cstring>

BOOL ReadServerVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buf, DWORD size,
                        DWORD* needed) {
  if (size == 0) return FALSE;
  buf[0] = '\0';
  if (pfc == nullptr || pfc->GetServerVariable == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD got = size;
  if (!pfc->GetServerVariable(pfc, name, buf, &got)) {
    DWORD error = GetLastError();
    buf[0] = '\0';
    if (needed != nullptr) *needed = got;
    SetLastError(error);
    return FALSE;
  }
  buf[size - 1] = '\0';
  return TRUE;
}

void TrimEnds(char* text, const char* chars) {
  size_t len = strlen(text);
  size_t start = 0;
  while (start < len && strchr(chars, text[start]) != nullptr) ++start;
  while (len > start && strchr(chars, text[len - 1]) != nullptr) --len;
  memmove(text, text + start, len - start);
  text[len - start] = '\0';
}
