// Process-local handles of the kernel objects, and the create-or-open step the object kinds
// share. Private to this folder.
#pragma once

#include <atomic>

#include "platform/kobj/object_table.h"

namespace kobj {

struct HandleEntry {
  std::atomic<DWORD> InUse;
  Space* space;
  DWORD object;
  DWORD generation;
  DWORD type;
  DWORD access;
  int fd;  // a section's shared-memory file
};

// The entry behind a handle of the given type (kFree: any type), or null with
// ERROR_INVALID_HANDLE.
HandleEntry* Resolve(HANDLE h, DWORD type);

// Under the lock: the object of a handle when it is still the one the handle was made for.
Object* ObjectOf(const HandleEntry* e);

struct CreateRequest {
  DWORD type;
  SECURITY_ATTRIBUTES* sa;
  const char* name;
  DWORD accessIfExists;  // what create asks of an existing object
  // Fills a new object (under the lock); returns FALSE with the last error to give up.
  BOOL (*init)(Space* s, DWORD index, void* arg, int* fd);
  // Opens an existing section's file for the access granted.
  BOOL (*open)(Space* s, DWORD index, DWORD access, int* fd);
  void* arg;
};
// Create-or-open: last error 0 when created, ERROR_ALREADY_EXISTS when opened.
HANDLE CreateObject(const CreateRequest& r);
// Open-only with the access asked for.
HANDLE OpenObject(DWORD type, DWORD access, const char* name,
                  BOOL (*open)(Space* s, DWORD index, DWORD access, int* fd));

// Opens an existing section's file for the access granted (read-write when write is granted).
BOOL OpenSectionFile(Space* s, DWORD index, DWORD access, int* fd);

}  // namespace kobj
