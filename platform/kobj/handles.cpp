// Handles, create-or-open, close, and the DACL of an object.
#include "platform/kobj/handles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/text.h"
#include "platform/kobj/path_security.h"

namespace kobj {
namespace {

// Handles are slots of one table for the process. A slot names its object by space, index and
// generation and carries the access granted and the handle's own file descriptor (-1 for none);
// the object itself lives in the space's table. When all 16384 slots are in use, NewHandle fails
// with ERROR_NOT_ENOUGH_MEMORY.
constexpr DWORD kMaxHandles = 16384;
HandleEntry g_handles[kMaxHandles];
std::mutex g_handlesLock;
DWORD g_handleHigh = 0;

// Takes the first free slot and returns its number as a handle: slot 0 gives 4, slot 1 gives 8, so
// no handle is null and each is a multiple of 4. The slot takes over fd on success; on failure the
// caller still has to close it.
HANDLE NewHandle(Space* s, DWORD object, DWORD generation, DWORD type, DWORD access, int fd) {
  std::lock_guard<std::mutex> g(g_handlesLock);
  for (DWORD i = 0; i < kMaxHandles; ++i) {
    HandleEntry& e = g_handles[i];
    if (e.InUse.load(std::memory_order_relaxed)) continue;
    e.space = s;
    e.object = object;
    e.generation = generation;
    e.type = type;
    e.access = access;
    e.fd = fd;
    // Last, with release order: a thread that sees InUse set in Resolve also sees the fields
    // written above.
    e.InUse.store(1, std::memory_order_release);
    if (i >= g_handleHigh) g_handleHigh = i + 1;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(i + 1) * 4);
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// The descriptor objects get without one: the creator and the super-user.
const BYTE* DefaultDescriptor(DWORD* size) {
  // Filled by the initializer of length, which C++ runs once even when several threads arrive
  // together. CreateObject copies the bytes into the object's record, so one buffer serves all
  // objects.
  static BYTE bytes[kDescriptorBytes];
  static DWORD length = [] {
    void* sd = nullptr;
    DWORD n = 0;
    ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;OW)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                        &sd, &n);
    memcpy(bytes, sd, n);
    LocalFree(sd);
    return n;
  }();
  *size = length;
  return bytes;
}

// Length of a descriptor that fits an object record, 0 with the last error.
DWORD StorableLength(const void* sd) {
  DWORD n = GetSecurityDescriptorLength(sd);
  if (n == 0) SetLastError(ERROR_INVALID_SECURITY_DESCR);
  if (n > kDescriptorBytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    n = 0;
  }
  return n;
}

BOOL CheckName(const char* name) {
  if (name && strlen(name) > KOBJ_MAX_NAME) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  return TRUE;
}

// Replaces the generic rights by what they mean for this type and keeps the specific ones:
// GENERIC_READ | WRITE_DAC becomes the type's GenericRead | WRITE_DAC. The generic bits are
// cleared, so ResolveFor can test the access OpenObject stores in a handle for a single right.
DWORD MapAccess(DWORD type, DWORD access) {
  const GENERIC_MAPPING* m = MappingFor(type);
  DWORD out = access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
  if (access & GENERIC_ALL) out |= m->GenericAll;
  if (access & GENERIC_READ) out |= m->GenericRead;
  if (access & GENERIC_WRITE) out |= m->GenericWrite;
  if (access & GENERIC_EXECUTE) out |= m->GenericExecute;
  return out;
}

// Under the lock: opens existing object index for access; a new handle or null.
HANDLE OpenExisting(Space* s, DWORD index, DWORD type, DWORD access,
                    BOOL (*open)(Space*, DWORD, DWORD, int*)) {
  Object& o = s->table->Objects[index];
  // The lookup by name takes no type, so the name may belong to an object of another kind; that is
  // an error of its own and not a miss.
  if (o.Type != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!AccessCheck(o.DescriptorSize ? o.Descriptor : nullptr, MappingFor(type), o.OwnerUid, access))
    return nullptr;
  int fd = -1;
  // Each later failure undoes what was taken: fd is closed, and a holder already added is given
  // back.
  if (open && !open(s, index, access, &fd)) return nullptr;
  if (!AddHolder(s, index)) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  HANDLE h = NewHandle(s, index, o.Generation, type, access, fd);
  if (!h) {
    WakeList unused;
    ReleaseHolder(s, index, &unused);
    if (fd >= 0) close(fd);
  }
  return h;
}

}  // namespace

HandleEntry* Resolve(HANDLE h, DWORD type) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  // Undoes NewHandle's numbering: 8 is slot 1, 6 is no multiple of 4, and 65540 is one past the
  // last handle, 65536. The type kFree accepts a handle of any kind.
  if (v == 0 || v % 4 != 0 || v / 4 > kMaxHandles) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HandleEntry* e = &g_handles[v / 4 - 1];
  if (!e->InUse.load(std::memory_order_acquire) || (type != kFree && e->type != type)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return e;
}

// The object behind a handle, or null when its record now holds something else. A record can be
// used again after its object is gone; the type may then match by chance, and the generation tells
// the two apart. The callers here hold the space's lock and must keep it while they use the
// result.
Object* ObjectOf(const HandleEntry* e) {
  Object& o = e->space->table->Objects[e->object];
  if (o.Type != e->type || o.Generation != e->generation) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &o;
}

// Creates an object or opens the one that has the name already. Opening an existing one returns a
// handle and leaves ERROR_ALREADY_EXISTS as the last error; a new one leaves ERROR_SUCCESS. An
// existing object keeps its own descriptor, which decides on r.accessIfExists; the one in r.sa is
// then checked for its length but not stored.
HANDLE CreateObject(const CreateRequest& r) {
  if (!CheckName(r.name)) return nullptr;
  const void* sd = r.sa ? r.sa->lpSecurityDescriptor : nullptr;
  DWORD sdSize = 0;
  const BYTE* sdBytes;
  if (sd) {
    sdSize = StorableLength(sd);
    if (sdSize == 0) return nullptr;
    sdBytes = static_cast<const BYTE*>(sd);
  } else {
    sdBytes = DefaultDescriptor(&sdSize);
  }
  Space* s = LockNamespace(true);
  if (!s) return nullptr;
  bool named = r.name && r.name[0];
  WakeList wake;
  HANDLE h = nullptr;
  DWORD error = ERROR_SUCCESS;
  int existing = named ? FindByName(s, r.name, &wake) : -1;
  if (existing >= 0) {
    h = OpenExisting(s, existing, r.type, r.accessIfExists, r.open);
    error = h ? ERROR_ALREADY_EXISTS : GetLastError();
  } else {
    int index = AllocObject(s, r.type);
    if (index < 0) {
      error = GetLastError();
    } else {
      Object& o = s->table->Objects[index];
      CopyText(o.Name, named ? r.name : "");
      o.OwnerUid = geteuid();
      memcpy(o.Descriptor, sdBytes, sdSize);
      o.DescriptorSize = sdSize;
      int fd = -1;
      if (!r.init(s, index, r.arg, &fd) || !AddHolder(s, index)) {
        error = GetLastError();
        if (fd >= 0) close(fd);
        ReleaseHolder(s, index, &wake);  // frees the half-made object
      } else {
        // The creator gets the type's full access whatever the descriptor says; the descriptor is
        // checked for later opens.
        h = NewHandle(s, index, o.Generation, r.type, MappingFor(r.type)->GenericAll, fd);
        if (!h) {
          error = GetLastError();
          if (fd >= 0) close(fd);
          ReleaseHolder(s, index, &wake);
        }
      }
    }
  }
  UnlockNamespace(s, &wake, h == nullptr);
  SetLastError(error);
  return h;
}

HANDLE OpenObject(DWORD type, DWORD access, const char* name,
                  BOOL (*open)(Space* s, DWORD index, DWORD access, int* fd)) {
  if (!name || !name[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!CheckName(name)) return nullptr;
  Space* s = LockNamespace(false);
  if (!s) return nullptr;
  WakeList wake;
  HANDLE h = nullptr;
  DWORD error = ERROR_SUCCESS;
  int existing = FindByName(s, name, &wake);
  if (existing < 0) {
    error = ERROR_FILE_NOT_FOUND;
  } else {
    h = OpenExisting(s, existing, type, MapAccess(type, access), open);
    if (!h) error = GetLastError();
  }
  UnlockNamespace(s, &wake, h == nullptr);
  SetLastError(error);
  return h;
}

}  // namespace kobj

using namespace kobj;

BOOL CloseHandle(HANDLE h) {
  HandleEntry* e = Resolve(h, kFree);
  if (!e) return FALSE;
  {
    std::lock_guard<std::mutex> g(g_handlesLock);
    // Two threads may both get past Resolve with the same handle; exchange lets one of them go on,
    // so fd is closed and the holder released once.
    if (!e->InUse.exchange(0)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  if (e->fd >= 0) close(e->fd);
  WakeList wake;
  Lock(e->space);
  // With a stale generation there is no holder of this handle left to give back, and releasing by
  // index would hit the object that now uses the record. The close still succeeds.
  if (ObjectOf(e)) ReleaseHolder(e->space, e->object, &wake);
  Unlock(e->space);
  Wake(wake);
  return TRUE;
}

namespace {

// Brings a section's file permissions in line with its descriptor (best effort: only the
// file's owner or the super-user may change them).
void ApplyToSectionFile(const HandleEntry* e, const void* sd) {
  if (e->type == kSection && e->fd >= 0)
    ApplyDescriptorToFile(e->fd, sd, MappingFor(kSection), FILE_MAP_READ, FILE_MAP_WRITE, 0);
}

// Under the lock: the descriptor of object o for a caller with the rights checked.
BOOL ReadDescriptor(const Object& o, std::string* out) {
  return SddlToText(o.Descriptor, out);
}

// A handle of any kind that was opened with the right asked for.
HandleEntry* ResolveFor(HANDLE h, DWORD right) {
  // The right is tested against the access the handle was opened with, not the object's present
  // descriptor: a later change of the descriptor does not take rights from open handles.
  HandleEntry* e = Resolve(h, kFree);
  if (e && !(e->access & right)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return e;
}

BOOL WriteDescriptor(Object& o, const void* sd) {
  DWORD n = StorableLength(sd);
  if (n == 0) return FALSE;
  memcpy(o.Descriptor, sd, n);
  o.DescriptorSize = n;
  return TRUE;
}

}  // namespace

BOOL GetKernelObjectSddl(HANDLE h, std::string* sddl) {
  if (!sddl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HandleEntry* e = ResolveFor(h, READ_CONTROL);
  if (!e) return FALSE;
  Lock(e->space);
  Object* o = ObjectOf(e);
  BOOL ok = o && ReadDescriptor(*o, sddl);
  DWORD error = GetLastError();
  Unlock(e->space);
  SetLastError(ok ? ERROR_SUCCESS : error);
  return ok;
}

BOOL SetKernelObjectSddl(HANDLE h, const char* sddl) {
  HandleEntry* e = ResolveFor(h, WRITE_DAC);
  if (!e) return FALSE;
  void* sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1, &sd, nullptr))
    return FALSE;
  Lock(e->space);
  Object* o = ObjectOf(e);
  BOOL ok = o && WriteDescriptor(*o, sd);
  DWORD error = GetLastError();
  Unlock(e->space);
  // Done once the object has the descriptor, so the file does not follow a change that failed.
  if (ok) ApplyToSectionFile(e, sd);
  LocalFree(sd);
  SetLastError(ok ? ERROR_SUCCESS : error);
  return ok;
}

// Returns the error as its result as well as in the last error. The descriptor goes through SDDL
// text in each branch and is built anew at the end, so *sd is the caller's own copy, to be freed
// with LocalFree.
DWORD GetNamedSecurityInfo(const char* name, SE_OBJECT_TYPE type, DWORD info, void** sd) {
  (void)info;  // the DACL is all a descriptor holds here
  if (!name || !sd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  *sd = nullptr;
  std::string text;
  if (type == SE_FILE_OBJECT || type == SE_REGISTRY_KEY) {
    std::string path;
    if (!SecuredPath(name, type == SE_REGISTRY_KEY, &path) || !GetFileSddl(path.c_str(), &text))
      return GetLastError();
  } else if (type == SE_KERNEL_OBJECT) {
    if (strlen(name) > KOBJ_MAX_NAME) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return ERROR_FILENAME_EXCED_RANGE;
    }
    Space* s = LockNamespace(false);
    if (!s) return GetLastError();
    WakeList wake;
    // Unnamed objects are stored with an empty name, so an empty one is not looked up.
    int index = name[0] ? FindByName(s, name, &wake) : -1;
    DWORD error = ERROR_SUCCESS;
    if (index < 0) {
      error = ERROR_FILE_NOT_FOUND;
    } else {
      Object& o = s->table->Objects[index];
      // There is no handle here whose access was checked at opening, so the caller's right to read
      // the descriptor is checked now.
      if (!AccessCheck(o.Descriptor, MappingFor(o.Type), o.OwnerUid, READ_CONTROL))
        error = ERROR_ACCESS_DENIED;
      else if (!ReadDescriptor(o, &text))
        error = GetLastError();
    }
    UnlockNamespace(s, &wake, true);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return error;
    }
  } else {
    SetLastError(ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(text.c_str(), SDDL_REVISION_1, sd, nullptr))
    return GetLastError();
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfo(const char* name, SE_OBJECT_TYPE type, DWORD info, const void* sd) {
  (void)info;
  if (!name || !sd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  std::string text;
  // Both ways below take the text, and a descriptor that cannot be turned into it fails before
  // anything is touched.
  if (!SddlToText(sd, &text)) return GetLastError();
  if (type == SE_FILE_OBJECT || type == SE_REGISTRY_KEY) {
    std::string path;
    if (!SecuredPath(name, type == SE_REGISTRY_KEY, &path)) return GetLastError();
    return SetPathSecurity(path, text);
  }
  if (type != SE_KERNEL_OBJECT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  // Through a handle, so that a section's file follows as well.
  HANDLE h = nullptr;
  {
    if (strlen(name) > KOBJ_MAX_NAME) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return ERROR_FILENAME_EXCED_RANGE;
    }
    Space* s = LockNamespace(false);
    if (!s) return GetLastError();
    WakeList wake;
    int index = name[0] ? FindByName(s, name, &wake) : -1;
    // OpenObject needs the type, which the caller does not give. The lock is dropped in between;
    // should the name pass to an object of another type meanwhile, OpenObject refuses it.
    DWORD objType = index >= 0 ? s->table->Objects[index].Type : kFree;
    UnlockNamespace(s, &wake, true);
    if (index < 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return ERROR_FILE_NOT_FOUND;
    }
    // For a section the handle must carry the open file, as ApplyToSectionFile does nothing
    // without one.
    h = OpenObject(objType, WRITE_DAC, name, objType == kSection ? OpenSectionFile : nullptr);
    if (!h) return GetLastError();
  }
  BOOL ok = SetKernelObjectSddl(h, text.c_str());
  // Read before CloseHandle, which can set an error of its own.
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  SetLastError(error);
  return error;
}
