// Incremental decoder of a chunked message body (size lines, data, trailers).
#pragma once

#include <cstddef>
#include <cstdint>

struct ChunkedDecoder {
  int state;            // ChunkState of chunked.cpp
  uint64_t remaining;   // data bytes left in the current chunk
  uint32_t line_bytes;  // length of the size or trailer line read so far
  bool size_digits;     // the size line had at least one hex digit
  // Line ends must be CR LF. For chunks that go on as they came: a bare LF, which the proxy
  // reads as a line end, is one that a cache behind the client may not, so such a body is cut
  // before it. Decoded bodies take either (they are framed anew).
  bool strict_line_ends;
};

enum ChunkedResult { CHUNKED_MORE = 0, CHUNKED_DONE = 1, CHUNKED_ERROR = 2 };

void ChunkedStart(ChunkedDecoder* d, bool strict_line_ends = false);

// Consumes up to len bytes of in and writes the body data to out (out may equal in: the data
// only ever moves towards the front; out NULL: the data is only counted). *consumed and *produced tell how much. DONE once the last
// chunk and the trailers are through; the bytes after that were not consumed. ERROR: *consumed
// stops before a bare LF that strict line ends refuse.
ChunkedResult ChunkedDecode(ChunkedDecoder* d, const char* in, size_t len, char* out,
                            size_t* consumed, size_t* produced);
