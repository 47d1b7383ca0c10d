/*
 * Lets scripts read and change the proxy's destination sets by turning member names into calls of
 * the administration layer. Create opens the root, its array and the sets collection, and Call
 * then serves the members through that one collection. Arguments are checked before the layer is
 * asked to do anything. Bad arguments and most layer errors become a failed result with a
 * description, while an existing set or entry on Create or Add is answered with False. Changes
 * wait in the object until the script calls Save.
 */
#include "platform/script/destination_sets.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/isaadmin/isaadmin.h"

namespace {

// Both limits count bytes as strlen does, without the terminating null.
constexpr size_t kSetNameMax = 254;
constexpr size_t kEntryMax = 253;

// An object: the sets of the proxy's configuration through the administration layer, whose
// root keeps the changes until Save.
struct DestinationSets {
  IsaObject* root = nullptr;
  IsaObject* array = nullptr;
  IsaObject* sets = nullptr;
  // Releases in the reverse order of acquisition and skips null handles, so Create can delete an
  // object that was only partly opened.
  ~DestinationSets() {
    for (IsaObject* o : {sets, array, root})
      if (o != nullptr) IsaRelease(o);
  }
};

// The set of that name, null when there is none.
IsaObject* FindSet(DestinationSets* d, const char* name) {
  // A set returned here belongs to the caller, who must pass it to IsaRelease.
  IsaObject* set = nullptr;
  return IsaDestinationSetsItem(d->sets, name, &set) == IsaResult::Ok ? set : nullptr;
}

bool GoodSetName(const char* name) {
  const size_t n = strlen(name);
  if (n == 0 || n > kSetNameMax || name[0] == '#' || name[0] == ' ') return false;
  // Names answers one name a line, so a line break inside a name would read as two sets. The cast
  // keeps bytes from 0x80 up from turning negative and failing the test where char is signed.
  for (const char* c = name; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return false;
  return true;
}

bool GoodEntry(const char* entry) {
  const size_t n = strlen(entry);
  if (n == 0 || n > kEntryMax) return false;
  const char* c = entry;
  // Only a leading "*." is skipped: "*.example.com" is checked as "example.com", "*." fails
  // because nothing follows, and "*example" fails because "*" is not an accepted character.
  if (c[0] == '*' && c[1] == '.') c += 2;
  if (*c == '\0' || *c == '.') return false;
  for (; *c; ++c)
    if (!isalnum(static_cast<unsigned char>(*c)) && strchr(".-_:", *c) == nullptr) return false;
  return true;
}

// Text beyond the 255 characters that fit in description is cut off. In JScript the description
// becomes the message of a thrown Error.
void Fail(ScriptCallResult* r, const std::string& text) {
  r->failed = true;
  snprintf(r->description, sizeof r->description, "%s", text.c_str());
}

void Answer(ScriptCallResult* r, bool value) {
  r->value.kind = ScriptValue::Kind::Boolean;
  r->value.boolean = value;
}

// The text arguments of a call, or a failure.
bool Texts(const char* member, const ScriptValue* args, int count, int want,
           ScriptCallResult* r) {
  if (count != want) {
    Fail(r, std::string(member) + ": wrong number of arguments");
    return false;
  }
  // JScript numbers, booleans, null and undefined arrive as other kinds and are refused rather
  // than converted. Once this loop passes, Call may read text from the arguments it asked for.
  for (int i = 0; i < count; ++i)
    if (args[i].kind != ScriptValue::Kind::Text) {
      Fail(r, std::string(member) + ": the arguments are texts");
      return false;
    }
  return true;
}

void Fail(ScriptCallResult* r, const char* member, IsaResult result) {
  Fail(r, std::string(member) + ": " + IsaResultText(result));
}

void Call(void* object, const char* member, const ScriptValue* args, int count,
          ScriptCallResult* r) {
  auto* d = static_cast<DestinationSets*>(object);
  if (strcasecmp(member, "Names") == 0) {
    if (!Texts("Names", args, count, 0, r)) return;
    std::vector<std::string> names;
    const IsaResult result = IsaDestinationSetsNames(d->sets, &names);
    if (result != IsaResult::Ok) return Fail(r, "Names", result);
    // The characters go into the result's own string because names is gone when Call returns. Sets
    // "a" and "b" give "a\nb\n", and no sets give an empty text.
    for (const std::string& name : names) r->text += name + "\n";
    r->value.kind = ScriptValue::Kind::Text;
  } else if (strcasecmp(member, "Exists") == 0) {
    if (!Texts("Exists", args, count, 1, r)) return;
    IsaObject* set = FindSet(d, args[0].text);
    Answer(r, set != nullptr);
    if (set != nullptr) IsaRelease(set);
  } else if (strcasecmp(member, "Create") == 0) {
    if (!Texts("Create", args, count, 1, r)) return;
    if (!GoodSetName(args[0].text)) return Fail(r, "Create: not a destination set name");
    IsaObject* set = nullptr;
    const IsaResult result = IsaDestinationSetsAdd(d->sets, args[0].text, &set);
    // The new set's handle is not needed, and releasing it before the result is examined covers
    // all the exits below.
    if (set != nullptr) IsaRelease(set);
    if (result == IsaResult::AlreadyExists) return Answer(r, false);
    if (result != IsaResult::Ok) return Fail(r, "Create", result);
    Answer(r, true);
  } else if (strcasecmp(member, "Contains") == 0) {
    if (!Texts("Contains", args, count, 2, r)) return;
    IsaObject* set = FindSet(d, args[0].text);
    std::vector<std::string> entries;
    bool found = false;
    // A missing set answers False here, whereas Add fails for it.
    if (set != nullptr && IsaDestinationSetEntries(set, &entries) == IsaResult::Ok)
      for (const std::string& e : entries) found = found || strcasecmp(e.c_str(), args[1].text) == 0;
    if (set != nullptr) IsaRelease(set);
    Answer(r, found);
  } else if (strcasecmp(member, "Add") == 0) {
    if (!Texts("Add", args, count, 2, r)) return;
    // Checked before the lookup, so a bad entry is reported even when the set is missing too, and
    // this exit has no handle to release.
    if (!GoodEntry(args[1].text)) return Fail(r, "Add: not a host name, address or *.domain");
    IsaObject* set = FindSet(d, args[0].text);
    if (set == nullptr) return Fail(r, std::string("Add: no destination set '") + args[0].text + "'");
    const IsaResult result = IsaDestinationSetAdd(set, args[1].text);
    IsaRelease(set);
    if (result == IsaResult::AlreadyExists) return Answer(r, false);
    if (result != IsaResult::Ok) return Fail(r, "Add", result);
    Answer(r, true);
  } else if (strcasecmp(member, "Save") == 0) {
    if (!Texts("Save", args, count, 0, r)) return;
    const IsaResult result = IsaSave(d->sets);
    // Having nothing to save counts as success, so a script may call Save without having changed
    // anything.
    if (result != IsaResult::Ok && result != IsaResult::NothingToSave) return Fail(r, "Save", result);
    Answer(r, true);
  } else {
    Fail(r, std::string("Vendrel.DestinationSets has no member ") + member);
  }
}

void* Create(void*) {
  auto* d = new (std::nothrow) DestinationSets;
  if (d == nullptr) return nullptr;
  // Each step needs the handle from the one before, and || stops at the first failure. The null
  // answer makes the script's CreateObject throw.
  if (IsaCreateRoot(IsaEdition::Standard, "", &d->root) != IsaResult::Ok ||
      IsaGetContainingArray(d->root, &d->array) != IsaResult::Ok ||
      IsaArrayDestinationSets(d->array, &d->sets) != IsaResult::Ok) {
    delete d;
    return nullptr;
  }
  return d;
}

void Destroy(void* object) { delete static_cast<DestinationSets*>(object); }

// JScript objects get one method for each name up to the null, so a member added to Call must be
// listed here as well to be reachable there.
const char* const kMembers[] = {"Names", "Exists", "Create", "Contains", "Add", "Save", nullptr};
// Script objects keep a pointer to this class until they are finalized, so it must outlive them,
// as static storage does.
const ScriptClass kClass = {"Vendrel.DestinationSets", kMembers, Create, Destroy, Call, nullptr};

}  // namespace

const ScriptClass* DestinationSetsClass() { return &kClass; }
