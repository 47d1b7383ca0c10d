// Reads the rest of a large response body from the server on a helper thread, a few buffers
// ahead of the connection thread, which passes each chunk through the filters and on to the
// client. The server read of one chunk then overlaps the client write of the one before; the
// filters still run on the connection thread only, one chunk at a time, in order.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/body_framing.h"

constexpr size_t kPrefetchBuffers = 4;
constexpr size_t kPrefetchBufferBytes = 1024 * 1024;

class BodyPrefetch {
 public:
  BodyPrefetch() = default;
  ~BodyPrefetch() { Finish(); }
  BodyPrefetch(const BodyPrefetch&) = delete;
  BodyPrefetch& operator=(const BodyPrefetch&) = delete;

  // Starts reading fd. The framing belongs to the reader until Finish returns. False (nothing
  // started) when no thread or memory could be had: the caller relays on its own thread.
  bool Start(int fd, BodyFraming* framing, uint32_t read_timeout_ms);

  // Waits for the next chunk of client-bound bytes: *data points into a buffer of *capacity
  // bytes that stays the caller's until Release. False once the body is over (the framing says
  // whether it is complete or broken).
  bool Next(char** data, size_t* len, size_t* capacity);
  void Release();

  // Stops the reader (at once, when the body is not over yet) and waits for it.
  void Finish();

 private:
  static void* ReaderThread(void* arg);
  void Read();

  int fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once Finish wants the reader gone
  uint32_t timeout_ms_ = 0;
  BodyFraming* framing_ = nullptr;
  std::unique_ptr<char[]> memory_;
  size_t lengths_[kPrefetchBuffers] = {};
  bool running_ = false;
  pthread_t thread_{};

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;    // buffers the reader published, in order
  uint64_t taken_ = 0;     // of those, handed out by Next
  uint64_t released_ = 0;  // of those, given back
  bool done_ = false;      // the reader is through
  bool stop_ = false;
};
