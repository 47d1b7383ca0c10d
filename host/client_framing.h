// The framing of responses on their way to an HTTP/1.1 client. A response head without
// Content-Length and Transfer-Encoding (a close-delimited body, or a chunked one that was
// decoded for the filters) gets "Transfer-Encoding: chunked", and the body bytes after it go as
// chunks. Only an end the proxy confirms writes the last chunk, so a download that a filter or
// the server cut reaches the client as a cut, never as a normal end.
#pragma once

#include <cstddef>
#include <string>

enum class ClientFramingPhase {
  kPlain,    // bytes go as they are (HTTP/1.0 client, HEAD, tunnel, a head with its own framing)
  kHead,     // a response head is on its way; bytes are kept until it is complete
  kChunked,  // the head went out chunked: body bytes go as chunks
  kEnded,    // the last chunk went out
};

struct ClientFraming {
  ClientFramingPhase phase = ClientFramingPhase::kPlain;
  std::string head;  // kHead: head bytes so far
};

// Starts a response: chunk_allowed for an HTTP/1.1 client's request that may carry a body.
void StartClientFraming(ClientFraming* f, bool chunk_allowed);

// kHead: takes bytes of data into f->head until the head is complete (or cannot be one) and
// returns how many it took. When the phase moved on, f->head is the head to write (rewritten to
// chunked when the phase is now kChunked) and the rest of data follows it.
size_t TakeClientHead(ClientFraming* f, const char* data, size_t len);

// "%zx\r\n": the line that opens a chunk of len bytes.
std::string ChunkSizeLine(size_t len);

constexpr const char kChunkEnd[] = "\r\n";
constexpr const char kLastChunk[] = "0\r\n\r\n";
