/*
 * Keeps a proxy's web filters, the filters each server refers to, and its destination sets in
 * TAB-separated text files, and offers them as a tree of handle objects. Objects reached from one
 * root share an IsaStore. A setter writes no file: it queues a change function in the store, and a
 * read loads the files afresh and replays the queue on that copy. IsaSave replays it under a lock
 * file and replaces the files whose text differs, while IsaRefresh empties the queue. The array
 * name and member list are read once, in IsaCreateRoot. Callers hand every object they receive to
 * IsaRelease.
 */
#include "platform/isaadmin/isaadmin.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include <functional>
#include <memory>
#include <sstream>

#include "platform/base/root.h"
#include "platform/fs/fs.h"

namespace {

// One hook for the whole process, null when none is set. It is atomic so that setting it may
// overlap with an IsaSave on another thread.
std::atomic<IsaSaveHook> g_saveHook{nullptr};


// One table file of the configuration folder: its lines as they are (comments and blank
// lines kept in place), an entry line split at TAB characters.
struct TableLine {
  // Also filled for an entry read from a file, but TableText then writes the fields and ignores
  // it. Entries added in memory leave it empty.
  std::string text;                 // a comment or blank line, kept as written
  std::vector<std::string> fields;  // empty for a comment or blank line
};
using Table = std::vector<TableLine>;

// A private copy of the three files, which change functions may alter freely. A servers entry is
// server and GUID; a destsets entry is a set name alone, which declares the set, or a set name and
// one member.
struct Tables {
  Table webfilters, servers, destsets;
};

// Keys compare without regard to letter case, so "ABC" and "abc" name the same filter, server or
// set.
bool SameKey(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Keeps empty fields: "a", two TABs and "b" give "a", "" and "b". The result holds at least one
// field, which lets an empty fields vector stand for a comment or blank line.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool ReadTable(const std::string& path, Table* out) {
  out->clear();
  std::string text;
  // A file that does not exist reads as an empty table and counts as success; other read errors do
  // not.
  if (!FsReadFile(path.c_str(), &text)) return GetLastError() == ERROR_FILE_NOT_FOUND;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // CRLF files are accepted, but TableText writes plain line feeds, so a file that is replaced
    // loses its carriage returns.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blanks before "#" still make a comment, and a line of blanks and TABs is not an entry.
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
      out->push_back({line, {}});
    else
      out->push_back({line, Split(line)});
  }
  return true;
}

// The reverse of ReadTable. IsaSave compares two results of this function and not the raw file, so
// line endings alone do not count as a change.
std::string TableText(const Table& table) {
  std::string text;
  for (const TableLine& l : table) {
    if (l.fields.empty()) {
      text += l.text + "\n";
      continue;
    }
    for (size_t i = 0; i < l.fields.size(); ++i) text += (i ? "\t" : "") + l.fields[i];
    text += "\n";
  }
  return text;
}

// "key = value" of proxy.conf, or fallback.
std::string ProxyConfValue(const std::string& folder, const char* key, const std::string& fallback) {
  std::string text;
  if (!FsReadFile((folder + "/proxy.conf").c_str(), &text)) return fallback;
  std::istringstream in(text);
  // Starts as the fallback and is overwritten by each match, so the last line with the key wins.
  std::string line, value = fallback;
  auto trim = [](std::string s) {
    const size_t b = s.find_first_not_of(" \t\r");
    const size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  while (std::getline(in, line)) {
    // The first "=" splits the line, so a value may hold more of them. " server_name = px1 " gives
    // "px1"; a key with nothing after the "=" gives an empty text, not the fallback.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || trim(line).rfind('#', 0) == 0) continue;
    if (trim(line.substr(0, eq)) == key) value = trim(line.substr(eq + 1));
  }
  return value;
}

// A text that can stand in a field: no TAB, no line break, no control character; not empty.
bool FieldText(const char* text) {
  // The cast below matters for UTF-8: where char is signed, bytes from 0x80 up would be negative,
  // fall under 0x20 and be refused.
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
  return true;
}

// A key at the start of a line: also no blank or "#" in front, so the line stays an entry.
bool KeyText(const char* text) { return FieldText(text) && text[0] != ' ' && text[0] != '#'; }

// Numbers of 2 and above become "high", 1 "medium", and 0 or less "low".
const char* PriorityWord(int priority) { return priority >= 2 ? "high" : priority == 1 ? "medium" : "low"; }

// The web filter entry fields: GUID, enabled, priority, path, name, description, vendor,
// version, direction.
enum { F_GUID, F_ENABLED, F_PRIORITY, F_PATH, F_NAME, F_DESCRIPTION, F_VENDOR, F_VERSION, F_DIRECTION, F_COUNT };

// The first match wins. The pointer leads into the table and holds until lines are added or the
// table is swapped. The empty check must come first, because a comment line has no field to index.
TableLine* FindFilter(Table* t, const std::string& guid) {
  for (TableLine& l : *t)
    if (!l.fields.empty() && SameKey(l.fields[F_GUID], guid)) return &l;
  return nullptr;
}

// Lines that do not have exactly two fields are no references and are passed over.
bool HasRef(const Table& t, const std::string& server, const std::string& guid) {
  for (const TableLine& l : t)
    if (l.fields.size() == 2 && SameKey(l.fields[0], server) && SameKey(l.fields[1], guid)) return true;
  return false;
}

// A null server drops the GUID from all servers, as removing a filter needs. Comments and lines of
// another shape are kept.
void DropRefs(Table* t, const std::string* server, const std::string& guid) {
  Table kept;
  for (const TableLine& l : *t)
    if (!(l.fields.size() == 2 && (!server || SameKey(l.fields[0], *server)) && SameKey(l.fields[1], guid)))
      kept.push_back(l);
  t->swap(kept);
}

// A line with the name alone and a line with a member both declare the set.
bool SetDeclared(const Table& t, const std::string& set) {
  for (const TableLine& l : t)
    if (!l.fields.empty() && SameKey(l.fields[0], set)) return true;
  return false;
}

}  // namespace

// What the objects of one root share: where the configuration is, what it says about the
// array, and the changes not saved yet (applied in order to the tables at each read and save).
struct IsaStore {
  std::string folder;
  // What the array file shows, not what the caller asked for.
  IsaEdition edition = IsaEdition::Standard;
  std::string localServer;
  std::string arrayName;
  // Holds at least one name once IsaCreateRoot has succeeded.
  std::vector<std::string> members;
  // A change runs long after the call that queued it, and once per read, so it must capture its
  // values by copy and check the table again: the files may have changed in between. Nothing here
  // locks the list, so calls on objects of one root must not overlap.
  std::vector<std::function<void(Tables*)>> pending;
};

// The tag stands in for a class: the functions check it first and answer InvalidArgument for the
// wrong kind of object.
enum class IsaKind { Root, Array, Extensions, WebFilters, WebFilter, Servers, Server, FilterRefs, DestinationSets, DestinationSet };

// The shared pointer keeps the store alive until the last object goes, so a root may be released
// before its children. An object holds a key and no row, and is looked up again at each use; the
// row may be gone by then.
struct IsaObject {
  IsaKind kind;
  std::shared_ptr<IsaStore> store;
  std::string key;  // GUID of a filter, name of a server or of a destination set
};

namespace {

// Stops at the first table that cannot be read, leaving t partly filled, so callers use it just on
// Ok.
IsaResult Load(const IsaStore& s, Tables* t) {
  if (!ReadTable(s.folder + "/webfilters", &t->webfilters) || !ReadTable(s.folder + "/servers", &t->servers) ||
      !ReadTable(s.folder + "/destsets", &t->destsets))
    return IsaResult::BadConfiguration;
  return IsaResult::Ok;
}

// The tables as the files hold them with this root's changes applied.
IsaResult View(const IsaObject* o, Tables* t) {
  // Replays in the order queued: a filter added and then enabled is found by the second change
  // because the first has run. Reading takes no lock.
  const IsaResult r = Load(*o->store, t);
  if (r != IsaResult::Ok) return r;
  for (const auto& change : o->store->pending) change(t);
  return IsaResult::Ok;
}

// The new object joins the same store, so it sees the same unsaved changes.
IsaObject* Make(const IsaObject* from, IsaKind kind, const std::string& key = "") {
  return new IsaObject{kind, from->store, key};
}

// A null object fails the test too, which saves the callers a separate check.
bool Is(const IsaObject* o, IsaKind kind) { return o && o->kind == kind; }

// Takes ownership of made: it goes to the caller, or is deleted when there is nowhere to put it.
IsaResult Out(IsaObject* made, IsaObject** out) {
  if (!out) {
    delete made;
    return IsaResult::InvalidArgument;
  }
  *out = made;
  return IsaResult::Ok;
}

TableLine* FilterOf(const IsaObject* o, Tables* t) { return FindFilter(&t->webfilters, o->key); }

// A filter text or flag, changed on the filter's entry at each read and save.
IsaResult ChangeFilter(IsaObject* filter, int field, const std::string& value) {
  // Only the kind is checked here. Whether the entry exists is seen when the change runs, and a
  // missing filter is then left alone.
  if (!Is(filter, IsaKind::WebFilter)) return IsaResult::InvalidArgument;
  const std::string guid = filter->key;
  filter->store->pending.push_back([guid, field, value](Tables* t) {
    if (TableLine* l = FindFilter(&t->webfilters, guid)) {
      // A short line is padded before the write: with 4 fields in the file, setting the vendor
      // (index 6) first grows it to 9.
      if (l->fields.size() < F_COUNT) l->fields.resize(F_COUNT);
      l->fields[field] = value;
    }
  });
  return IsaResult::Ok;
}

int TextField(IsaFilterText which) {
  switch (which) {
    case IsaFilterText::Name: return F_NAME;
    case IsaFilterText::Description: return F_DESCRIPTION;
    case IsaFilterText::Vendor: return F_VENDOR;
    case IsaFilterText::Version: return F_VERSION;
  }
  // Reached for a value outside the enumeration, which is then treated as the name.
  return F_NAME;
}

}  // namespace

// Returns string literals, so the caller has nothing to free.
const char* IsaResultText(IsaResult result) {
  switch (result) {
    case IsaResult::Ok: return "The operation completed successfully.";
    case IsaResult::AlreadyExists: return "Cannot create a file when that file already exists.";
    case IsaResult::NotFound: return "Element not found.";
    case IsaResult::NotEnterprise: return "Class not registered.";
    case IsaResult::AccessDenied: return "Access is denied.";
    case IsaResult::InvalidArgument: return "The parameter is incorrect.";
    case IsaResult::BadConfiguration: return "The data is invalid.";
    case IsaResult::WriteFailed: return "A device attached to the system is not functioning.";
    case IsaResult::NothingToSave: return "There are no changes to save.";
  }
  return "Unknown error.";
}

// root is set to null before anything can fail, so after an error the caller does not hold a stale
// pointer. An empty folder means the default one under RootPath.
IsaResult IsaCreateRoot(IsaEdition edition, const std::string& folder, IsaObject** root) {
  if (!root) return IsaResult::InvalidArgument;
  *root = nullptr;
  auto store = std::make_shared<IsaStore>();
  store->folder = folder.empty() ? RootPath("/etc/vendrel-proxy") : folder;
  store->localServer = ProxyConfValue(store->folder, "server_name", "vendrel-proxy");
  Table array;
  // A missing array file passes as an empty table and leads to the single-server branch below.
  if (!ReadTable(store->folder + "/array", &array)) return IsaResult::BadConfiguration;
  for (const TableLine& l : array) {
    if (l.fields.size() != 2) continue;
    // These two words are matched exactly, unlike keys. A repeated name replaces the earlier one,
    // while members add up in file order.
    if (l.fields[0] == "name") store->arrayName = l.fields[1];
    if (l.fields[0] == "member" && !l.fields[1].empty()) store->members.push_back(l.fields[1]);
  }
  // One member line is enough to make the array Enterprise; a name line without members is not.
  if (!store->members.empty()) {
    store->edition = IsaEdition::Enterprise;
    if (store->arrayName.empty()) store->arrayName = "Array";
  } else {
    // A single server is an array of one.
    store->arrayName = store->localServer;
    // Keeps the member list non-empty, so counting and indexing servers need no special case.
    store->members = {store->localServer};
  }
  // Asking for Enterprise on a single server is refused. Asking for Standard on an array succeeds,
  // and the store's edition stays Enterprise.
  if (edition == IsaEdition::Enterprise && store->edition != IsaEdition::Enterprise)
    return IsaResult::NotEnterprise;
  *root = new IsaObject{IsaKind::Root, store, ""};
  return IsaResult::Ok;
}

// Null is fine, as for delete. Unsaved changes outlive this object while another one shares the
// store, and vanish with the last.
void IsaRelease(IsaObject* object) { delete object; }

// Like the other getters, makes a new object at each call, to be released separately.
IsaResult IsaGetContainingArray(IsaObject* root, IsaObject** array) {
  if (!Is(root, IsaKind::Root)) return IsaResult::InvalidArgument;
  return Out(Make(root, IsaKind::Array), array);
}

// In an array the local name from proxy.conf has to be among the members, or the result is
// NotFound. The object takes the member list's spelling.
IsaResult IsaGetLocalServer(IsaObject* root, IsaObject** server) {
  if (!Is(root, IsaKind::Root)) return IsaResult::InvalidArgument;
  for (const std::string& m : root->store->members)
    if (SameKey(m, root->store->localServer)) return Out(Make(root, IsaKind::Server, m), server);
  return IsaResult::NotFound;
}

IsaResult IsaArrayName(IsaObject* array, std::string* name) {
  if (!Is(array, IsaKind::Array) || !name) return IsaResult::InvalidArgument;
  *name = array->store->arrayName;
  return IsaResult::Ok;
}

IsaResult IsaArrayServers(IsaObject* array, IsaObject** servers) {
  if (!Is(array, IsaKind::Array)) return IsaResult::InvalidArgument;
  return Out(Make(array, IsaKind::Servers), servers);
}

IsaResult IsaArrayExtensions(IsaObject* array, IsaObject** extensions) {
  if (!Is(array, IsaKind::Array)) return IsaResult::InvalidArgument;
  return Out(Make(array, IsaKind::Extensions), extensions);
}

IsaResult IsaArrayDestinationSets(IsaObject* array, IsaObject** sets) {
  if (!Is(array, IsaKind::Array)) return IsaResult::InvalidArgument;
  return Out(Make(array, IsaKind::DestinationSets), sets);
}

IsaResult IsaExtensionsWebFilters(IsaObject* extensions, IsaObject** filters) {
  if (!Is(extensions, IsaKind::Extensions)) return IsaResult::InvalidArgument;
  return Out(Make(extensions, IsaKind::WebFilters), filters);
}

// The key is taken from the table, so the object carries the GUID as the file spells it and not as
// the caller typed it.
IsaResult IsaWebFiltersItem(IsaObject* filters, const char* guid, IsaObject** filter) {
  if (!Is(filters, IsaKind::WebFilters) || !guid) return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(filters, &t); r != IsaResult::Ok) return r;
  TableLine* l = FindFilter(&t.webfilters, guid);
  if (!l) return IsaResult::NotFound;
  return Out(Make(filters, IsaKind::WebFilter, l->fields[F_GUID]), filter);
}

IsaResult IsaWebFiltersAdd(IsaObject* filters, const char* guid, const char* name, const char* file,
                           int priority, int direction, IsaObject** filter) {
  // The GUID starts a line and must pass the stricter KeyText; the name may be null or empty.
  if (!Is(filters, IsaKind::WebFilters) || !KeyText(guid) || !FieldText(file) ||
      (name && *name && !FieldText(name)))
    return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(filters, &t); r != IsaResult::Ok) return r;
  // Checked against the view, so a filter added earlier and not yet saved counts as a duplicate
  // too.
  if (FindFilter(&t.webfilters, guid)) return IsaResult::AlreadyExists;
  std::vector<std::string> fields(F_COUNT);
  fields[F_GUID] = guid;
  // A new filter starts disabled until IsaWebFilterEnable is called.
  fields[F_ENABLED] = "0";
  fields[F_PRIORITY] = PriorityWord(priority);
  fields[F_PATH] = file;
  fields[F_NAME] = name ? name : "";
  fields[F_DIRECTION] = std::to_string(direction);
  // In an Enterprise array the new filter is referred to by all members at once; on a single
  // server refs stays empty and no reference is written.
  std::vector<std::string> refs;
  if (filters->store->edition == IsaEdition::Enterprise) refs = filters->store->members;
  const std::string key = guid;
  filters->store->pending.push_back([fields, refs, key](Tables* t) {
    // Another process may have saved the same GUID since the check above. Its entry then stands,
    // and the references are not added either.
    if (FindFilter(&t->webfilters, key)) return;
    t->webfilters.push_back({"", fields});
    for (const std::string& server : refs)
      if (!HasRef(t->servers, server, key)) t->servers.push_back({"", {server, key}});
  });
  // A null filter is allowed here and must return before Out, which would report InvalidArgument
  // although the change is queued.
  if (!filter) return IsaResult::Ok;
  return Out(Make(filters, IsaKind::WebFilter, key), filter);
}

// The filter's references go with it, on all servers, so none is left pointing to a missing
// filter.
IsaResult IsaWebFiltersRemove(IsaObject* filters, const char* guid) {
  if (!Is(filters, IsaKind::WebFilters) || !guid) return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(filters, &t); r != IsaResult::Ok) return r;
  if (!FindFilter(&t.webfilters, guid)) return IsaResult::NotFound;
  const std::string key = guid;
  filters->store->pending.push_back([key](Tables* t) {
    Table kept;
    for (const TableLine& l : t->webfilters)
      if (l.fields.empty() || !SameKey(l.fields[F_GUID], key)) kept.push_back(l);
    t->webfilters.swap(kept);
    DropRefs(&t->servers, nullptr, key);
  });
  return IsaResult::Ok;
}

// File order, with unsaved additions at the end. The old content of guids goes only once the
// tables were read.
IsaResult IsaWebFiltersList(IsaObject* filters, std::vector<std::string>* guids) {
  if (!Is(filters, IsaKind::WebFilters) || !guids) return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(filters, &t); r != IsaResult::Ok) return r;
  guids->clear();
  for (const TableLine& l : t.webfilters)
    if (!l.fields.empty()) guids->push_back(l.fields[F_GUID]);
  return IsaResult::Ok;
}

// An empty text is valid and clears the field; a null is not.
IsaResult IsaWebFilterSetText(IsaObject* filter, IsaFilterText which, const char* text) {
  if (!text || (*text && !FieldText(text))) return IsaResult::InvalidArgument;
  return ChangeFilter(filter, TextField(which), text);
}

IsaResult IsaWebFilterGetText(IsaObject* filter, IsaFilterText which, std::string* text) {
  if (!Is(filter, IsaKind::WebFilter) || !text) return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(filter, &t); r != IsaResult::Ok) return r;
  TableLine* l = FilterOf(filter, &t);
  if (!l) return IsaResult::NotFound;
  // A line too short to hold the field reads as empty text, the counterpart of the padding in
  // ChangeFilter.
  const size_t field = static_cast<size_t>(TextField(which));
  *text = field < l->fields.size() ? l->fields[field] : "";
  return IsaResult::Ok;
}

IsaResult IsaWebFilterEnable(IsaObject* filter, bool enabled) {
  return ChangeFilter(filter, F_ENABLED, enabled ? "1" : "0");
}

// Exactly "1" means enabled; another word or a missing field reads as disabled.
IsaResult IsaWebFilterEnabled(IsaObject* filter, bool* enabled) {
  if (!Is(filter, IsaKind::WebFilter) || !enabled) return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(filter, &t); r != IsaResult::Ok) return r;
  TableLine* l = FilterOf(filter, &t);
  if (!l) return IsaResult::NotFound;
  *enabled = l->fields.size() > F_ENABLED && l->fields[F_ENABLED] == "1";
  return IsaResult::Ok;
}

// Answered from the list read when the root was made, without touching the files.
IsaResult IsaServersCount(IsaObject* servers, int* count) {
  if (!Is(servers, IsaKind::Servers) || !count) return IsaResult::InvalidArgument;
  *count = static_cast<int>(servers->store->members.size());
  return IsaResult::Ok;
}

IsaResult IsaServersItem(IsaObject* servers, int index, IsaObject** server) {
  if (!Is(servers, IsaKind::Servers)) return IsaResult::InvalidArgument;
  const auto& members = servers->store->members;
  // Counts from 1: with three members, 1 to 3 are valid, and 0 and 4 are refused.
  if (index < 1 || index > static_cast<int>(members.size())) return IsaResult::InvalidArgument;
  return Out(Make(servers, IsaKind::Server, members[static_cast<size_t>(index - 1)]), server);
}

IsaResult IsaServerName(IsaObject* server, std::string* name) {
  if (!Is(server, IsaKind::Server) || !name) return IsaResult::InvalidArgument;
  *name = server->key;
  return IsaResult::Ok;
}

// The new object reuses the server's name as its key, which the reference functions match against
// the first field.
IsaResult IsaServerWebFilterRefs(IsaObject* server, IsaObject** refs) {
  if (!Is(server, IsaKind::Server)) return IsaResult::InvalidArgument;
  return Out(Make(server, IsaKind::FilterRefs, server->key), refs);
}

IsaResult IsaFilterRefsContains(IsaObject* refs, const char* guid, bool* contains) {
  if (!Is(refs, IsaKind::FilterRefs) || !guid || !contains) return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(refs, &t); r != IsaResult::Ok) return r;
  *contains = HasRef(t.servers, refs->key, guid);
  return IsaResult::Ok;
}

IsaResult IsaFilterRefsAdd(IsaObject* refs, const char* guid) {
  bool present = false;
  if (!KeyText(guid)) return IsaResult::InvalidArgument;
  // Also does the kind check for refs, so refs->key is read below only after that has passed.
  if (IsaResult r = IsaFilterRefsContains(refs, guid, &present); r != IsaResult::Ok) return r;
  if (present) return IsaResult::AlreadyExists;
  const std::string server = refs->key, key = guid;
  refs->store->pending.push_back([server, key](Tables* t) {
    // Tested again at replay, so a reference saved by someone else in the meantime is not doubled.
    if (!HasRef(t->servers, server, key)) t->servers.push_back({"", {server, key}});
  });
  return IsaResult::Ok;
}

IsaResult IsaFilterRefsRemove(IsaObject* refs, const char* guid) {
  bool present = false;
  if (IsaResult r = IsaFilterRefsContains(refs, guid, &present); r != IsaResult::Ok) return r;
  if (!present) return IsaResult::NotFound;
  const std::string server = refs->key, key = guid;
  // Passing the server limits the removal to this one; the filter entry and other servers'
  // references remain.
  refs->store->pending.push_back([server, key](Tables* t) { DropRefs(&t->servers, &server, key); });
  return IsaResult::Ok;
}

IsaResult IsaDestinationSetsNames(IsaObject* sets, std::vector<std::string>* names) {
  if (!Is(sets, IsaKind::DestinationSets) || !names) return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(sets, &t); r != IsaResult::Ok) return r;
  names->clear();
  for (const TableLine& l : t.destsets) {
    if (l.fields.empty()) continue;
    bool seen = false;
    // A set with one declaring line and three members would show up four times; it is listed once,
    // in its first spelling.
    for (const std::string& n : *names) seen = seen || SameKey(n, l.fields[0]);
    if (!seen) names->push_back(l.fields[0]);
  }
  return IsaResult::Ok;
}

// Hands out the set under its stored spelling, whatever letter case the caller used.
IsaResult IsaDestinationSetsItem(IsaObject* sets, const char* name, IsaObject** set) {
  std::vector<std::string> names;
  if (!name) return IsaResult::InvalidArgument;
  if (IsaResult r = IsaDestinationSetsNames(sets, &names); r != IsaResult::Ok) return r;
  for (const std::string& n : names)
    if (SameKey(n, name)) return Out(Make(sets, IsaKind::DestinationSet, n), set);
  return IsaResult::NotFound;
}

// As with filters, the duplicate check includes unsaved changes, and a null set still queues the
// addition.
IsaResult IsaDestinationSetsAdd(IsaObject* sets, const char* name, IsaObject** set) {
  std::vector<std::string> names;
  if (!KeyText(name)) return IsaResult::InvalidArgument;
  if (IsaResult r = IsaDestinationSetsNames(sets, &names); r != IsaResult::Ok) return r;
  for (const std::string& n : names)
    if (SameKey(n, name)) return IsaResult::AlreadyExists;
  const std::string key = name;
  sets->store->pending.push_back([key](Tables* t) {
    if (!SetDeclared(t->destsets, key)) t->destsets.push_back({"", {key}});
  });
  if (!set) return IsaResult::Ok;
  return Out(Make(sets, IsaKind::DestinationSet, key), set);
}

IsaResult IsaDestinationSetsRemove(IsaObject* sets, const char* name) {
  // The lookup supplies the checks on sets and name as well as the stored spelling. The key is
  // copied before the temporary object is released.
  IsaObject* set = nullptr;
  if (IsaResult r = IsaDestinationSetsItem(sets, name, &set); r != IsaResult::Ok) return r;
  const std::string key = set->key;
  IsaRelease(set);
  sets->store->pending.push_back([key](Tables* t) {
    Table kept;
    // The set's declaration and its members share the first field, so one pass takes them both out
    // and keeps comments.
    for (const TableLine& l : t->destsets)
      if (l.fields.empty() || !SameKey(l.fields[0], key)) kept.push_back(l);
    t->destsets.swap(kept);
  });
  return IsaResult::Ok;
}

IsaResult IsaDestinationSetName(IsaObject* set, std::string* name) {
  if (!Is(set, IsaKind::DestinationSet) || !name) return IsaResult::InvalidArgument;
  *name = set->key;
  return IsaResult::Ok;
}

// Lines with the name alone declare the set and give no entry. A set that has been removed yields
// Ok and an empty list.
IsaResult IsaDestinationSetEntries(IsaObject* set, std::vector<std::string>* entries) {
  if (!Is(set, IsaKind::DestinationSet) || !entries) return IsaResult::InvalidArgument;
  Tables t;
  if (IsaResult r = View(set, &t); r != IsaResult::Ok) return r;
  entries->clear();
  for (const TableLine& l : t.destsets)
    if (l.fields.size() == 2 && SameKey(l.fields[0], set->key) && !l.fields[1].empty())
      entries->push_back(l.fields[1]);
  return IsaResult::Ok;
}

IsaResult IsaDestinationSetAdd(IsaObject* set, const char* entry) {
  std::vector<std::string> entries;
  // FieldText already refuses a TAB; a blank inside an entry is refused as well.
  if (!FieldText(entry) || strpbrk(entry, " ")) return IsaResult::InvalidArgument;
  if (IsaResult r = IsaDestinationSetEntries(set, &entries); r != IsaResult::Ok) return r;
  for (const std::string& e : entries)
    if (SameKey(e, entry)) return IsaResult::AlreadyExists;
  const std::string key = set->key, value = entry;
  set->store->pending.push_back([key, value](Tables* t) {
    for (const TableLine& l : t->destsets)
      if (l.fields.size() == 2 && SameKey(l.fields[0], key) && SameKey(l.fields[1], value)) return;
    // A member line declares its set by itself, so no separate line with the name is needed.
    t->destsets.push_back({"", {key, value}});
  });
  return IsaResult::Ok;
}

// The entry just has to match an existing one, so its characters are not checked.
IsaResult IsaDestinationSetRemove(IsaObject* set, const char* entry) {
  std::vector<std::string> entries;
  if (!entry) return IsaResult::InvalidArgument;
  if (IsaResult r = IsaDestinationSetEntries(set, &entries); r != IsaResult::Ok) return r;
  bool found = false;
  for (const std::string& e : entries) found = found || SameKey(e, entry);
  if (!found) return IsaResult::NotFound;
  const std::string key = set->key, value = entry;
  set->store->pending.push_back([key, value](Tables* t) {
    Table kept;
    for (const TableLine& l : t->destsets)
      if (!(l.fields.size() == 2 && SameKey(l.fields[0], key) && SameKey(l.fields[1], value)))
        kept.push_back(l);
    // The set stays declared when its last entry goes.
    if (!SetDeclared(kept, key)) kept.push_back({"", {key}});
    t->destsets.swap(kept);
  });
  return IsaResult::Ok;
}

// Applies to saves that load the hook after this; null turns it off.
void SetIsaSaveHook(IsaSaveHook hook) { g_saveHook.store(hook); }

// Gives the same answer as a root's local server name, without reading the tables.
std::string IsaLocalServerName(const std::string& folder) {
  return ProxyConfValue(folder.empty() ? RootPath("/etc/vendrel-proxy") : folder, "server_name",
                        "vendrel-proxy");
}

// Any object of the root will do, and the changes of all objects sharing its store are saved
// together.
IsaResult IsaSave(IsaObject* object) {
  if (!object) return IsaResult::InvalidArgument;
  IsaStore& s = *object->store;
  if (s.pending.empty()) return IsaResult::NothingToSave;
  // 1. Under the folder's lock, what the files hold now, with our changes applied.
  if (!FsCreateFolders(s.folder.c_str())) return IsaResult::AccessDenied;
  // Taken before Load, so that two savers using this lock cannot both start from the same old text
  // and lose one another's changes.
  const int lock = FsLockForUpdate((s.folder + "/.isaadmin.lock").c_str(), 0600);
  if (lock < 0) return GetLastError() == ERROR_ACCESS_DENIED ? IsaResult::AccessDenied : IsaResult::WriteFailed;
  Tables before, after;
  IsaResult result = Load(s, &before);
  if (result == IsaResult::Ok) {
    // before stays untouched as the yardstick for what has changed.
    after = before;
    for (const auto& change : s.pending) change(&after);
    // 2. Each file that changed, replaced whole.
    const struct {
      const char* name;
      const Table& old;
      const Table& now;
    } files[] = {{"webfilters", before.webfilters, after.webfilters},
                 {"servers", before.servers, after.servers},
                 {"destsets", before.destsets, after.destsets}};
    bool changed = false;
    // The hook sees every changed file before any is written, so a refusal writes nothing.
    const IsaSaveHook hook = g_saveHook.load();
    for (const auto& f : files) {
      const std::string text = TableText(f.now);
      if (hook == nullptr || text == TableText(f.old)) continue;
      // The loop runs on after a refusal, so the hook still sees the remaining changed files.
      if (!hook(s.folder, f.name, text)) result = IsaResult::AccessDenied;
    }
    for (const auto& f : files) {
      if (result != IsaResult::Ok) break;
      const std::string text = TableText(f.now);
      if (text == TableText(f.old)) continue;
      changed = true;
      // Files are replaced one after another. If a later one fails, earlier ones stay replaced and
      // the queue is kept, so another IsaSave starts again from the files as they then are.
      if (!FsReplaceFile((s.folder + "/" + f.name).c_str(), text.data(), text.size())) {
        result = GetLastError() == ERROR_ACCESS_DENIED ? IsaResult::AccessDenied : IsaResult::WriteFailed;
        break;
      }
    }
    // Changes can cancel out: a filter added and removed again leaves the text equal, and nothing
    // is written.
    if (result == IsaResult::Ok && !changed) result = IsaResult::NothingToSave;
  }
  // Reached on every path once the lock is held, because the loops above break and do not return.
  FsClose(lock);
  // After a refusal or an error the queue stays, so the caller can save again or drop it with
  // IsaRefresh.
  if (result == IsaResult::Ok || result == IsaResult::NothingToSave) s.pending.clear();
  return result;
}

// Discards the unsaved changes of all objects sharing the store. Tables need no reloading, since
// each read loads them; the array name and members stay as first read.
IsaResult IsaRefresh(IsaObject* object) {
  if (!object) return IsaResult::InvalidArgument;
  object->store->pending.clear();
  return IsaResult::Ok;
}
