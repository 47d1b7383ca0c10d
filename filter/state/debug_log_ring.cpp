#include "filter/state/debug_log_ring.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kMask = LOG_RING_SIZE - 1;
static_assert((LOG_RING_SIZE & kMask) == 0, "the ring size is a power of two");

// Every entry starts with this head on an 8-byte boundary; its size word is written last and
// read first, so a non-zero size means the entry is whole.
struct EntryHead {
  uint32_t size;  // bytes of the entry's text; 0 while not committed
  uint32_t kind;  // kInline: the text follows; kOwned: the address of a copy follows
};
static_assert(sizeof(EntryHead) == 8);
constexpr uint32_t kInline = 0;
constexpr uint32_t kOwned = 1;

constexpr uint64_t Round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

uint64_t PlaceSize(uint32_t kind, uint64_t size) {
  return sizeof(EntryHead) + (kind == kInline ? Round8(size) : sizeof(char*));
}

std::atomic_ref<uint32_t> SizeWord(const LogRing* ring, uint64_t pos) {
  return std::atomic_ref<uint32_t>(reinterpret_cast<EntryHead*>(ring->data + (pos & kMask))->size);
}

// Copies n bytes into the ring's stream at pos, across the end when needed.
void CopyIn(LogRing* ring, uint64_t pos, const void* src, size_t n) {
  const size_t at = pos & kMask;
  const size_t first = n < LOG_RING_SIZE - at ? n : LOG_RING_SIZE - at;
  memcpy(ring->data + at, src, first);
  if (first < n) memcpy(ring->data, static_cast<const char*>(src) + first, n - first);
}

void CopyOut(const LogRing* ring, uint64_t pos, void* dst, size_t n) {
  const size_t at = pos & kMask;
  const size_t first = n < LOG_RING_SIZE - at ? n : LOG_RING_SIZE - at;
  memcpy(dst, ring->data + at, first);
  if (first < n) memcpy(static_cast<char*>(dst) + first, ring->data, n - first);
}

void Zero(LogRing* ring, uint64_t pos, size_t n) {
  const size_t at = pos & kMask;
  const size_t first = n < LOG_RING_SIZE - at ? n : LOG_RING_SIZE - at;
  memset(ring->data + at, 0, first);
  if (first < n) memset(ring->data, 0, n - first);
}

// Waits until the place [pos, pos + n) no longer holds anything the writer has not taken.
void WaitForRoom(LogRing* ring, uint64_t pos, uint64_t n) {
  for (;;) {
    const uint64_t tail = ring->tail.load(std::memory_order_acquire);
    if (pos + n - tail <= LOG_RING_SIZE) return;
    if (ring->wakeWriter) ring->wakeWriter(ring->context);
    ring->tail.wait(tail, std::memory_order_acquire);
  }
}

}  // namespace

bool LogRingInit(LogRing* ring, void (*wakeWriter)(void*), void* context) {
  ring->wakeWriter = wakeWriter;
  ring->context = context;
  if (ring->data) return true;
  ring->data = static_cast<char*>(calloc(1, LOG_RING_SIZE));
  return ring->data != nullptr;
}

void LogRingFree(LogRing* ring) {
  if (!ring->data) return;
  // Entries with a copy of their own give it back.
  LogRingTake(ring, [](void*, const LogRingEntry&) {}, nullptr);
  free(ring->data);
  ring->data = nullptr;
}

bool LogRingPut(LogRing* ring, const char* prefix, size_t prefixLen, const char* text,
                size_t textLen, uint64_t* start, uint64_t* end) {
  if (!ring->data) return false;
  const uint64_t size = prefixLen + textLen;
  if (size == 0 || size > UINT32_MAX) return false;
  const uint32_t kind = size <= LOG_RING_INLINE_MAX ? kInline : kOwned;
  char* owned = nullptr;
  if (kind == kOwned) {
    owned = new (std::nothrow) char[size];
    if (!owned) return false;
    memcpy(owned, prefix, prefixLen);
    memcpy(owned + prefixLen, text, textLen);
  }
  const uint64_t n = PlaceSize(kind, size);
  const uint64_t pos = ring->head.fetch_add(n, std::memory_order_relaxed);
  WaitForRoom(ring, pos, n);
  const uint64_t body = pos + sizeof(EntryHead);
  if (kind == kInline) {
    CopyIn(ring, body, prefix, prefixLen);
    CopyIn(ring, body + prefixLen, text, textLen);
  } else {
    CopyIn(ring, body, &owned, sizeof owned);
  }
  reinterpret_cast<EntryHead*>(ring->data + (pos & kMask))->kind = kind;
  SizeWord(ring, pos).store(static_cast<uint32_t>(size), std::memory_order_release);
  *start = pos;
  *end = pos + n;
  return true;
}

size_t LogRingTake(LogRing* ring, void (*take)(void* context, const LogRingEntry& entry),
                   void* context) {
  uint64_t tail = ring->tail.load(std::memory_order_relaxed);
  const uint64_t head = ring->head.load(std::memory_order_acquire);
  size_t taken = 0;
  while (tail < head) {
    const uint32_t size = SizeWord(ring, tail).load(std::memory_order_acquire);
    if (size == 0) break;  // still being copied in
    const uint32_t kind = reinterpret_cast<const EntryHead*>(ring->data + (tail & kMask))->kind;
    const uint64_t body = tail + sizeof(EntryHead);
    LogRingEntry entry{};
    char* owned = nullptr;
    if (kind == kInline) {
      const size_t at = body & kMask;
      entry.first = ring->data + at;
      entry.firstLen = size < LOG_RING_SIZE - at ? size : LOG_RING_SIZE - at;
      entry.second = ring->data;
      entry.secondLen = size - entry.firstLen;
    } else {
      CopyOut(ring, body, &owned, sizeof owned);
      entry.first = owned;
      entry.firstLen = size;
      entry.second = nullptr;
      entry.secondLen = 0;
    }
    take(context, entry);
    delete[] owned;
    const uint64_t n = PlaceSize(kind, size);
    Zero(ring, tail, n);
    tail += n;
    ++taken;
    // Hand room back now and then rather than after every entry.
    if ((taken & 255) == 0) {
      ring->tail.store(tail, std::memory_order_release);
      ring->tail.notify_all();
    }
  }
  ring->tail.store(tail, std::memory_order_release);
  ring->tail.notify_all();
  return taken;
}
