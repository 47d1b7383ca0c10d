#include "filter/pipeline/coded_type.h"

#include <vector>

#include "filter/pipeline/content_coding.h"
#include "filter/pipeline/detect_real_type.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/response_header.h"

const char* CodedTypeResultText(CodedTypeResult result) {
  switch (result) {
    case CodedTypeResult::kTyped: return "typed";
    case CodedTypeResult::kNeedMore: return "more of the body needed";
    case CodedTypeResult::kBomb: return "limits exceeded";
  }
  return "typed";
}

CodedTypeResult DetectBodyType(RequestObject* obj, DWORD tag, bool complete) {
  const DWORD header = obj->responseHeaderLength;
  if (obj->codings.count == 0 || obj->codingsUndecodable || obj->memoryStart != 0 || obj->held < header) {
    DetectRealType(obj, tag);
    return CodedTypeResult::kTyped;
  }
  // One buffer per proxy thread, kept for the thread's life (a type check is frequent).
  static thread_local std::vector<BYTE> decoded(kDecodedTypeBytes);
  DWORD got = 0;
  const CodingResult r = DecodeFirstBytes(obj->codings, obj->data + header, obj->held - header,
                                          decoded.data(), kDecodedTypeBytes, &got);
  PLOG("%d Content codings: the body's start decodes to %d bytes (%s)\r\n", RequestNumber(obj),
       static_cast<int>(got), CodingResultText(r));
  if (r == CodingResult::kLimitsExceeded) return CodedTypeResult::kBomb;
  if (r == CodingResult::kOk && got < kTypeCheckBodyBytes && !complete) return CodedTypeResult::kNeedMore;
  if (r != CodingResult::kOk || got == 0) {
    DetectRealType(obj, tag);
    return CodedTypeResult::kTyped;
  }
  // The detection reads the bytes held after the header: for its one call, those are the
  // decoded start.
  BYTE* const data = obj->data;
  const DWORD held = obj->held;
  obj->data = decoded.data();
  obj->held = got;
  obj->responseHeaderLength = 0;
  DetectRealType(obj, tag);
  obj->data = data;
  obj->held = held;
  obj->responseHeaderLength = header;
  return CodedTypeResult::kTyped;
}
