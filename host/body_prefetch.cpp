#include "host/body_prefetch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "host/net.h"

namespace {

constexpr size_t kReaderStack = 256 * 1024;

}  // namespace

bool BodyPrefetch::Start(int fd, BodyFraming* framing, uint32_t read_timeout_ms) {
  Finish();
  memory_.reset(new (std::nothrow) char[kPrefetchBuffers * kPrefetchBufferBytes]);
  if (!memory_) return false;
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    memory_.reset();
    return false;
  }
  fd_ = fd;
  framing_ = framing;
  timeout_ms_ = read_timeout_ms;
  filled_ = taken_ = released_ = 0;
  done_ = stop_ = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kReaderStack);
  running_ = pthread_create(&thread_, &attr, &BodyPrefetch::ReaderThread, this) == 0;
  pthread_attr_destroy(&attr);
  if (!running_) {
    close(stop_fd_);
    stop_fd_ = -1;
    memory_.reset();
  }
  return running_;
}

void* BodyPrefetch::ReaderThread(void* arg) {
  static_cast<BodyPrefetch*>(arg)->Read();
  return nullptr;
}

void BodyPrefetch::Read() {
  BodyFraming* f = framing_;
  while (!f->complete && !f->broken) {
    size_t slot;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || filled_ - released_ < kPrefetchBuffers; });
      if (stop_) break;
      slot = filled_ % kPrefetchBuffers;
    }
    char* buf = memory_.get() + slot * kPrefetchBufferBytes;
    long n = RecvTimed(fd_, buf, kPrefetchBufferBytes, timeout_ms_, stop_fd_);
    if (n == kReadStopped) break;  // Finish asked (or the wait failed): cut short below
    if (n <= 0) {
      EndOfServerStream(f, n == 0);
      break;
    }
    size_t sendable = TakeBody(f, buf, static_cast<size_t>(n));
    if (sendable == 0) continue;  // framing bytes only (a chunked body passed through)
    std::lock_guard<std::mutex> lock(mutex_);
    lengths_[slot] = sendable;
    ++filled_;
    changed_.notify_all();
  }
  // Stopped or a failed wait: what is not through is cut short.
  if (!f->complete) EndOfServerStream(f, false);
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

bool BodyPrefetch::Next(char** data, size_t* len, size_t* capacity) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return taken_ < filled_ || done_; });
  if (taken_ == filled_) return false;
  size_t slot = taken_ % kPrefetchBuffers;
  ++taken_;
  *data = memory_.get() + slot * kPrefetchBufferBytes;
  *len = lengths_[slot];
  *capacity = kPrefetchBufferBytes;
  return true;
}

void BodyPrefetch::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_ < taken_) ++released_;
  changed_.notify_all();
}

void BodyPrefetch::Finish() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd written once cannot be full.
  }
  pthread_join(thread_, nullptr);
  running_ = false;
  close(stop_fd_);
  stop_fd_ = -1;
  memory_.reset();
}
