// ICAP/1.0 messages (RFC 3507): the request head, its Encapsulated list, the chunked body with
// its "ieof" mark, and the heads of the answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/http_message.h"

enum class IcapMethod { kOptions, kReqmod, kRespmod, kOther };

struct IcapHead {
  IcapMethod method = IcapMethod::kOther;
  std::string method_text;
  std::string service;  // the URI's path without its "/" and query: "respmod", "reqmod"
  HttpHeaders headers;
};

// "METHOD SP icap://authority/service[?query] SP ICAP/1.0", then header lines by HTTP's
// grammar. False for anything else.
bool ParseIcapHead(const char* data, size_t len, IcapHead* head);

// The sections the Encapsulated field names, by their offsets in the encapsulated part.
struct IcapSections {
  bool has_req_hdr = false;
  bool has_res_hdr = false;
  uint64_t req_hdr = 0, res_hdr = 0;
  enum Body { kNullBody, kReqBody, kResBody, kOptBody } body = kNullBody;
  uint64_t body_at = 0;  // where the body (or the null-body mark) begins: the heads' length
};

// Reads the Encapsulated value for method: the sections in the order the RFC gives, each once,
// offsets rising from 0, one body mark last, and only the sections the method may carry.
bool ParseEncapsulated(std::string_view value, IcapMethod method, IcapSections* sections);

// The chunked ICAP body, fed in pieces. Chunk extensions are allowed; "ieof" on the last
// chunk says the preview was the whole body.
struct IcapChunks {
  enum State { kSize, kData, kDataEnd, kLastEnd, kDone, kBad } state = kSize;
  uint64_t left = 0;   // data bytes left in the current chunk
  std::string line;    // the size line (or the line ends) read so far
  bool ieof = false;
};

// Consumes bytes of in: body data goes to *out. Returns how much of in was used (the bytes after
// a finished body are not). state kDone at the body's end, kBad for a size line that is not a
// hexadecimal size (or too long) or a chunk not followed by CR LF.
size_t FeedIcapChunks(IcapChunks* c, const char* in, size_t len, std::string* out);

// An ICAP answer head: "ICAP/1.0 status reason", ISTag, the extra lines (each ending CR LF) and
// the empty line.
std::string IcapAnswerHead(int status, const std::string& istag, const std::string& extra);
const char* IcapReason(int status);

// Bytes as one ICAP chunk (nothing for none).
void AppendIcapChunk(std::string_view data, std::string* out);
// A body as one ICAP chunk and the last chunk.
void AppendIcapChunked(std::string_view body, std::string* out);
