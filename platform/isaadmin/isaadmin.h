// The proxy's administration objects over vendrel-proxy's configuration folder
// ($VENDREL_ROOT/etc/vendrel-proxy, the files host/README.md describes): the root, the array
// that holds this server, its extensions and web filters, servers and their web filter
// references, destination sets, and persistence. Objects read the files when asked and keep
// their changes until a Save; a Save writes every change made through objects of the same root.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"

enum class IsaResult : uint32_t {
  Ok = 0,
  AlreadyExists = 0x800700B7,     // an item with that key is there already
  NotFound = 0x80070490,          // no item with that key; this server is no array member
  NotEnterprise = 0x80040154,     // the Enterprise root on a configuration without an array
  AccessDenied = 0x80070005,      // the configuration folder cannot be written
  InvalidArgument = 0x80070057,   // null object or text, a text that cannot stand in the files
  BadConfiguration = 0x8007000D,  // a file of the configuration cannot be read or understood
  WriteFailed = 0x8007001F,       // writing a file failed
  NothingToSave = 0xC0040393,     // a Save found no change to write
};
const char* IsaResultText(IsaResult result);
inline HRESULT IsaResultCode(IsaResult result) { return static_cast<HRESULT>(result); }

enum class IsaEdition { Standard, Enterprise };

struct IsaObject;  // one administration object; every object obtained is released with IsaRelease

// The root. Enterprise succeeds only when the configuration lists an array with member servers
// (file "array"); Standard always succeeds. folder "" is the proxy's default folder.
IsaResult IsaCreateRoot(IsaEdition edition, const std::string& folder, IsaObject** root);
void IsaRelease(IsaObject* object);

// Root: the array that contains this server (on a single server, an array of one), and this
// server ("server_name" of proxy.conf) as an array member (NotFound when it is none).
IsaResult IsaGetContainingArray(IsaObject* root, IsaObject** array);
IsaResult IsaGetLocalServer(IsaObject* root, IsaObject** server);

// Array: its name, its member servers, its extensions, its destination sets.
IsaResult IsaArrayName(IsaObject* array, std::string* name);
IsaResult IsaArrayServers(IsaObject* array, IsaObject** servers);
IsaResult IsaArrayExtensions(IsaObject* array, IsaObject** extensions);
IsaResult IsaArrayDestinationSets(IsaObject* array, IsaObject** sets);

// Extensions: the web filters collection.
IsaResult IsaExtensionsWebFilters(IsaObject* extensions, IsaObject** filters);

// Web filters collection, keyed by GUID (compared without case).
IsaResult IsaWebFiltersItem(IsaObject* filters, const char* guid, IsaObject** filter);
// Adds an enabled-off filter: priority 2 high, 1 medium, 0 low; direction as given. A file name
// without a folder is taken from the proxy's configuration folder, as the proxy reads it. On an
// array with members every member gets a reference to it. AlreadyExists when the GUID is there.
IsaResult IsaWebFiltersAdd(IsaObject* filters, const char* guid, const char* name, const char* file,
                           int priority, int direction, IsaObject** filter);
// Removes the filter and every member's reference to it.
IsaResult IsaWebFiltersRemove(IsaObject* filters, const char* guid);
IsaResult IsaWebFiltersList(IsaObject* filters, std::vector<std::string>* guids);

// Web filter.
enum class IsaFilterText { Name, Description, Vendor, Version };
IsaResult IsaWebFilterSetText(IsaObject* filter, IsaFilterText which, const char* text);
IsaResult IsaWebFilterGetText(IsaObject* filter, IsaFilterText which, std::string* text);
IsaResult IsaWebFilterEnable(IsaObject* filter, bool enabled);
IsaResult IsaWebFilterEnabled(IsaObject* filter, bool* enabled);

// Servers collection (1-based items) and a server.
IsaResult IsaServersCount(IsaObject* servers, int* count);
IsaResult IsaServersItem(IsaObject* servers, int index, IsaObject** server);
IsaResult IsaServerName(IsaObject* server, std::string* name);
IsaResult IsaServerWebFilterRefs(IsaObject* server, IsaObject** refs);

// A server's web filter references.
IsaResult IsaFilterRefsAdd(IsaObject* refs, const char* guid);  // AlreadyExists when there
IsaResult IsaFilterRefsContains(IsaObject* refs, const char* guid, bool* contains);
IsaResult IsaFilterRefsRemove(IsaObject* refs, const char* guid);  // NotFound when absent

// Destination sets (by name, compared without case) and one set's entries (host names,
// addresses, "*.domain"; compared without case).
IsaResult IsaDestinationSetsNames(IsaObject* sets, std::vector<std::string>* names);
IsaResult IsaDestinationSetsItem(IsaObject* sets, const char* name, IsaObject** set);
IsaResult IsaDestinationSetsAdd(IsaObject* sets, const char* name, IsaObject** set);
IsaResult IsaDestinationSetsRemove(IsaObject* sets, const char* name);
IsaResult IsaDestinationSetName(IsaObject* set, std::string* name);
IsaResult IsaDestinationSetEntries(IsaObject* set, std::vector<std::string>* entries);
IsaResult IsaDestinationSetAdd(IsaObject* set, const char* entry);     // AlreadyExists when there
IsaResult IsaDestinationSetRemove(IsaObject* set, const char* entry);  // NotFound when absent

// Persistence, on any object: writes every change made through objects of its root (the files
// replaced atomically, under the folder's lock, merged with what others wrote meanwhile).
// NothingToSave when nothing changed. IsaRefresh forgets unsaved changes, so the next reads show
// the files as they are.
IsaResult IsaSave(IsaObject* object);
IsaResult IsaRefresh(IsaObject* object);

// A process may have saves checked before they write (an array's shared configuration takes
// the destination sets to etcd first): the hook gets the folder, the file's name and its new
// text for each file a save would change, before any is written; false refuses the save
// (AccessDenied, nothing written). Null: none (the default).
using IsaSaveHook = bool (*)(const std::string& folder, const char* file, const std::string& text);
void SetIsaSaveHook(IsaSaveHook hook);

// This server's name ("server_name" of proxy.conf in folder, "" the default folder;
// "vendrel-proxy" when unset), as the array file and the servers file name it.
std::string IsaLocalServerName(const std::string& folder);
