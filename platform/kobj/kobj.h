// Named kernel objects across processes: file mappings (sections), events, mutexes and the
// waits on them, with the Windows call names and semantics their callers are written against.
// Names get the VendrelNamespace() prefix and are compared exactly (case sensitive); events,
// mutexes and sections share one name space. An object lives while a live process holds a
// handle to it; when the last holder exits or is killed, the name is free and the next creator
// starts from zeros. A mutex whose owner thread or process died is handed to the next waiter as
// abandoned. Every call sets the last error on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/wintypes.h"
#include "platform/security/security.h"

using HANDLE = void*;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Longest object name (without the namespace prefix); longer names fail with
// ERROR_FILENAME_EXCED_RANGE.
constexpr size_t KOBJ_MAX_NAME = 260;

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;

constexpr DWORD SECTION_QUERY = 0x0001;
constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_EXECUTE = 0x0020;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

constexpr DWORD EVENT_QUERY_STATE = 0x0001;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTANT_QUERY_STATE = 0x0001;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Sections. The creator's section is zero-filled. When the name already exists the existing
// section is returned with its own size, and the last error is ERROR_ALREADY_EXISTS (183);
// otherwise the last error is 0. A name held by an event or mutex fails with
// ERROR_INVALID_HANDLE. Opening an existing object checks the caller against its descriptor
// (ERROR_ACCESS_DENIED); a null sa or descriptor gives the default security (the creator and
// the super-user only).
HANDLE CreateFileMapping(SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                         const char* name);
// ERROR_FILE_NOT_FOUND when no live process holds the name.
HANDLE OpenFileMapping(DWORD access, BOOL inherit, const char* name);
// bytes 0 maps from the offset to the end of the section. A view that reaches past the end of
// the section fails with ERROR_INVALID_PARAMETER (never maps past it); an offset that is not a
// multiple of the page size fails with ERROR_MAPPED_ALIGNMENT. Access beyond the handle's
// rights fails with ERROR_ACCESS_DENIED.
void* MapViewOfFile(HANDLE section, DWORD access, DWORD offHigh, DWORD offLow, size_t bytes);
BOOL UnmapViewOfFile(const void* view);

// Events: manual reset stays signalled until ResetEvent; auto reset releases one waiter and
// drops back to not signalled. A null name makes an event of this process only.
HANDLE CreateEvent(SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState, const char* name);
HANDLE OpenEvent(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Mutexes: owned by a thread, recursive (each wait that succeeds needs one ReleaseMutex).
// ReleaseMutex by a thread that does not own it fails with ERROR_NOT_OWNER.
HANDLE CreateMutex(SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name);
HANDLE OpenMutex(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE mutex);

// Waits: WAIT_OBJECT_0 + index of the object that fired (the lowest when several), WAIT_TIMEOUT,
// WAIT_ABANDONED_0 + index for a mutex whose owner died (ownership is granted), WAIT_FAILED with
// the last error. waitAll acquires every object at once or none. ms is INFINITE or milliseconds;
// 0 only tests. Handles need SYNCHRONIZE.
DWORD WaitForSingleObject(HANDLE object, DWORD ms);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD ms);

// Closes any handle of this layer. Closing the last handle of the last process frees the name.
BOOL CloseHandle(HANDLE object);

// Lets go of every handle and view the process still has, as exit() does by itself; for a program
// (or a library inside one) that ends with _exit. Handles used afterwards are stale.
void ReleaseProcessObjects();

// The DACL of an object as SDDL text. Reading needs READ_CONTROL on the handle, setting
// WRITE_DAC; the text must parse (errors as ConvertStringSecurityDescriptorToSecurityDescriptor).
// Setting also brings a section's file permissions in line with the new DACL.
BOOL GetKernelObjectSddl(HANDLE object, std::string* sddl);
BOOL SetKernelObjectSddl(HANDLE object, const char* sddl);

// By name, in the form of the Windows calls (DACL information only). A kernel object is named as
// it was created (no namespace prefix); a file object by its path; a registry key as
// "MACHINE\\SOFTWARE\\..." (its descriptor lives on the key's folder). Setting a folder's or a
// key's descriptor carries the inheritable entries it adds down to what it already holds (marked
// ID). The descriptor that comes back is freed with LocalFree. Returns ERROR_SUCCESS or an error
// number (also the last error): ERROR_FILE_NOT_FOUND when no live object has the name,
// ERROR_ACCESS_DENIED when the caller is not granted READ_CONTROL / WRITE_DAC,
// ERROR_NOT_SUPPORTED for other object types.
enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_REGISTRY_KEY = 4,
  SE_KERNEL_OBJECT = 6,
};
DWORD GetNamedSecurityInfo(const char* name, SE_OBJECT_TYPE type, DWORD info, void** sd);
DWORD SetNamedSecurityInfo(const char* name, SE_OBJECT_TYPE type, DWORD info, const void* sd);
