// The debug log's entry ring: any number of threads put entries in, one writer takes them out in
// the order their places were taken. Putting an entry costs a reservation (one atomic add) and a
// copy; it waits only while the ring is full, which the writer's progress ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint64_t LOG_RING_SIZE = 8u << 20;  // a power of two
// Entries longer than this are copied to memory of their own and the ring holds their address.
constexpr size_t LOG_RING_INLINE_MAX = 64u << 10;

// The two counters sit on cache lines of their own: every putter moves the head, the writer the
// tail, and neither should drag the other's line (or the fields putters only read) along.
struct LogRing {
  char* data = nullptr;  // LOG_RING_SIZE bytes, zero wherever no entry is committed
  void (*wakeWriter)(void* context) = nullptr;  // called while a putter waits for room
  void* context = nullptr;
  alignas(64) std::atomic<uint64_t> head{0};  // bytes reserved so far
  alignas(64) std::atomic<uint64_t> tail{0};  // bytes the writer has taken out (and zeroed)
  char pad[64 - sizeof(std::atomic<uint64_t>)];
};

// Allocates the ring once; later calls keep it. FALSE without memory.
bool LogRingInit(LogRing* ring, void (*wakeWriter)(void*), void* context);
// Frees the ring and any entries still in it; nothing may put or take any more.
void LogRingFree(LogRing* ring);

// Puts prefix and text in as one entry. *start and *end receive the entry's place in the ring's
// byte stream (for the caller's decision to wake the writer). FALSE when the entry was dropped
// (no ring, or no memory for a long one).
bool LogRingPut(LogRing* ring, const char* prefix, size_t prefixLen, const char* text,
                size_t textLen, uint64_t* start, uint64_t* end);

// One entry as the writer sees it: its bytes in up to two pieces (the ring wraps).
struct LogRingEntry {
  const char* first;
  size_t firstLen;
  const char* second;
  size_t secondLen;
  size_t Length() const { return firstLen + secondLen; }
};

// Hands the committed entries from the tail on, in order, to take(context, entry), then zeroes
// their places and moves the tail past them (waking putters that wait for room). Stops at the
// first entry not yet committed. Returns the number of entries taken. One taker at a time.
size_t LogRingTake(LogRing* ring, void (*take)(void* context, const LogRingEntry& entry),
                   void* context);
