// File mappings: sections as POSIX shared memory, one file per section.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/kobj/handles.h"

namespace kobj {
namespace {

struct View {
  Space* space;
  DWORD object;
  DWORD generation;
  size_t length;
};
std::mutex g_viewsLock;
std::map<uintptr_t, View>* g_views = new std::map<uintptr_t, View>;

struct NewSection {
  uint64_t size;
  DWORD protect;
};

BOOL InitSection(Space* s, DWORD index, void* arg, int* fd) {
  const NewSection* n = static_cast<const NewSection*>(arg);
  Object& o = s->table->Objects[index];
  o.SectionSize = n->size;
  o.Protect = n->protect;
  std::string file = SectionFileName(s, index, o.Generation);
  int f = shm_open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f < 0 && errno == EEXIST) {  // left by an earlier table of this namespace
    shm_unlink(file.c_str());
    f = shm_open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (f < 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  if (ftruncate(f, static_cast<off_t>(n->size)) != 0) {
    SetLastError(errno == EFBIG || errno == EINVAL ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno));
    close(f);
    shm_unlink(file.c_str());
    return FALSE;
  }
  ApplyDescriptorToFile(f, o.Descriptor, MappingFor(kSection), FILE_MAP_READ, FILE_MAP_WRITE, 0);
  *fd = f;
  return TRUE;
}

BOOL ProtectAllows(DWORD protect, DWORD access) {
  return !(protect == PAGE_READONLY && (access & FILE_MAP_WRITE));
}

}  // namespace

BOOL OpenSectionFile(Space* s, DWORD index, DWORD access, int* fd) {
  Object& o = s->table->Objects[index];
  bool write = (access & FILE_MAP_WRITE) && o.Protect != PAGE_READONLY;
  int f = shm_open(SectionFileName(s, index, o.Generation).c_str(),
                   (write ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (f < 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  *fd = f;
  return TRUE;
}

}  // namespace kobj

using namespace kobj;

HANDLE CreateFileMapping(SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                         const char* name) {
  uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  if ((protect != PAGE_READWRITE && protect != PAGE_READONLY) || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  NewSection n{size, protect};
  DWORD existsAccess = protect == PAGE_READONLY
                           ? STANDARD_RIGHTS_REQUIRED | SECTION_QUERY | FILE_MAP_READ
                           : FILE_MAP_ALL_ACCESS;
  return CreateObject(CreateRequest{kSection, sa, name, existsAccess, InitSection, OpenSectionFile, &n});
}

HANDLE OpenFileMapping(DWORD access, BOOL inherit, const char* name) {
  (void)inherit;
  return OpenObject(kSection, access, name, OpenSectionFile);
}

void* MapViewOfFile(HANDLE h, DWORD access, DWORD offHigh, DWORD offLow, size_t bytes) {
  HandleEntry* e = Resolve(h, kSection);
  if (!e) return nullptr;
  bool copy = access == FILE_MAP_COPY;
  bool write = !copy && (access & FILE_MAP_WRITE);
  bool read = copy || (access & (FILE_MAP_READ | FILE_MAP_WRITE));
  if (!read) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD needed = write ? FILE_MAP_WRITE : FILE_MAP_READ;
  if (!(e->access & needed) && !(needed == FILE_MAP_READ && (e->access & FILE_MAP_WRITE))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  uint64_t offset = (static_cast<uint64_t>(offHigh) << 32) | offLow;
  if (offset % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  WakeList wake;
  Lock(e->space);
  Object* o = ObjectOf(e);
  DWORD error = ERROR_SUCCESS;
  uint64_t length = 0;
  if (!o) {
    error = ERROR_INVALID_HANDLE;
  } else if (!ProtectAllows(o->Protect, write ? FILE_MAP_WRITE : FILE_MAP_READ)) {
    error = ERROR_ACCESS_DENIED;
  } else if (offset >= o->SectionSize || bytes > o->SectionSize - offset) {
    error = ERROR_INVALID_PARAMETER;  // never past the end of the section
  } else {
    length = bytes ? bytes : o->SectionSize - offset;
    if (!AddHolder(e->space, e->object)) error = GetLastError();
  }
  Unlock(e->space);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
  void* p = mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, e->fd,
                 static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    error = ErrorFromErrno(errno);
    Lock(e->space);
    if (ObjectOf(e)) ReleaseHolder(e->space, e->object, &wake);
    Unlock(e->space);
    Wake(wake);
    SetLastError(error);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(g_viewsLock);
    (*g_views)[reinterpret_cast<uintptr_t>(p)] = View{e->space, e->object, e->generation, length};
  }
  SetLastError(ERROR_SUCCESS);
  return p;
}

BOOL UnmapViewOfFile(const void* view) {
  View v;
  {
    std::lock_guard<std::mutex> g(g_viewsLock);
    auto it = g_views->find(reinterpret_cast<uintptr_t>(view));
    if (it == g_views->end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    v = it->second;
    g_views->erase(it);
  }
  munmap(const_cast<void*>(view), v.length);
  WakeList wake;
  Lock(v.space);
  Object& o = v.space->table->Objects[v.object];
  if (o.Type == kSection && o.Generation == v.generation) ReleaseHolder(v.space, v.object, &wake);
  Unlock(v.space);
  Wake(wake);
  return TRUE;
}
