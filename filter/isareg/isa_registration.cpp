/*
 * Adds the web filter to the proxy's configuration or takes it out. UpdateIsaRegistration sets the
 * log path, widens access rights when registering, and walks from a root object through the array
 * and its extensions to the web filters. Whether the filter's GUID is found there decides between
 * AddFilter and AddLocalReference; removal goes to RemoveFilter either way. The log path is shared
 * state and must be set before a step reports anything.
 */
#include "filter/isareg/isa_registration.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/isareg/registration_acl.h"
#include "platform/fs/fs.h"
#include "platform/isaadmin/isaadmin.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace {

// The filter is looked up, added, referenced and removed by this GUID; with another value, a
// filter registered earlier would no longer be found.
constexpr char kFilterGuid[] = "{433510BF-C4C7-4d1c-9748-4AB727ACD2CA}";
constexpr char kDisplayName[] = "Orlenz Vendrel3 filter";
constexpr char kDescription[] = "Orlenz Vendrel3 filter for ISA server";
constexpr char kVendor[] = "Orlenz Software Ltd.";
constexpr char kVersion[] = "3.41";
// In SDDL: allow, inherited by files and subfolders, generic all, for the Network Service account.
constexpr char kServiceAce[] = "(A;OICI;GA;;;NS)";
// Registry reads take the key without a root, while the access-control routines need the same key
// with "MACHINE\" in front, hence the two spellings.
constexpr char kProductKey[] = "SOFTWARE\\Orlenz\\Vendrel";
constexpr char kSetupKeyName[] = "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup";
constexpr char kProductKeyName[] = "MACHINE\\SOFTWARE\\Orlenz\\Vendrel";
constexpr char kRegLogName[] = "/VedraPlgReg.txt";
constexpr char kProblemText[] =
    "Product registration encountered problem during ISA plugin registration please contact your "
    "support personnel or package vendor with error number ISA:";

// Empty until UpdateIsaRegistration has run, and WriteRegLog writes nothing while it is empty.
std::string g_regLog;  // the registration log's path for this run

// The step number and the decimal code stand side by side without a separator: number 0xDAFA2 with
// code 5 ends in "ISA:0xDAFA25."
void LogProblem(const char* number, IsaResult r) {
  char text[512];
  snprintf(text, sizeof text, "%s%s%d.", kProblemText, number, static_cast<int>(IsaResultCode(r)));
  WriteRegLog(text);
}

// The format must take exactly one unsigned long. The step through uint32_t keeps a negative code
// at eight hex digits where long has 64 bits: -1 prints as ffffffff.
void LogCode(const char* format, IsaResult r) {
  char text[256];
  snprintf(text, sizeof text, format, static_cast<unsigned long>(static_cast<uint32_t>(IsaResultCode(r))));
  WriteRegLog(text);
}

// Ignores case and accepts a match anywhere, also inside a longer word.
bool HasWord(const std::string& text, const char* word) { return strcasestr(text.c_str(), word) != nullptr; }

// Releases what a run obtained, whichever way it ends.
struct Objects {
  // All start as null, so the destructor finds defined values however early the run returns.
  IsaObject *enterprise = nullptr, *root = nullptr, *array = nullptr, *extensions = nullptr,
            *filters = nullptr;
  ~Objects() {
    // Reverse of the order in which they were obtained, so an object goes before the one it was
    // reached from.
    for (IsaObject* o : {filters, extensions, array, root, enterprise}) IsaRelease(o);
  }
};

// 4. Access rights for the service account; the registration goes on whatever happens.
void WidenAccessRights(const std::string& productFolder, const char* pluginFile) {
  // Takes over the report and frees it. WriteRegLog replaces the file, so an error with the
  // plug-in file overwrites one logged for the folder.
  auto logErrors = [](char* report) {
    if (report && strcasestr(report, "ERROR:")) WriteRegLog(report);
    free(report);
  };
  if (!productFolder.empty())
    logErrors(AddAceToFolder(productFolder.c_str(), kServiceAce));
  else
    WriteRegLog("Error Path registry not found");
  logErrors(AddAceToFile(pluginFile, kServiceAce));
  // The reports for the two registry keys are freed unread, so a failure there leaves no trace in
  // the log.
  free(AddAceToRegistryKey(kSetupKeyName, kServiceAce));
  free(AddAceToRegistryKey(kProductKeyName, kServiceAce));
}

// 8. Registering a filter that is not there yet.
RegistrationResult AddFilter(IsaObject* filters, const char* pluginFile) {
  // The mode comes from the command line of the running process, not from the caller. Without HIGH
  // the GUID also serves as the name passed to the add call; the display name is set further down.
  const std::string commandLine = OwnCommandLine();
  const bool high = HasWord(commandLine, "HIGH");
  const bool both = HasWord(commandLine, "BOTH");
  IsaObject* filter = nullptr;
  IsaResult r = IsaWebFiltersAdd(filters, kFilterGuid, high ? kDisplayName : kFilterGuid, pluginFile,
                                 high ? 2 : 1, both ? 2 : 0, &filter);
  // AlreadyExists can turn up here because the caller takes any failed lookup for "not
  // registered". The run then goes on with the existing filter.
  if (r != IsaResult::Ok && r != IsaResult::AlreadyExists) {
    LogCode("Failed to add the OrlenzVendrel Web filter. Error code is %lx\r\n", r);
    return RegistrationResult::IsaStepFailed;
  }
  // Fetches the filter when the add call handed none back. If this yields nothing either, the
  // texts and enabling are skipped and only the collection is saved.
  if (!filter) IsaWebFiltersItem(filters, kFilterGuid, &filter);
  RegistrationResult result = RegistrationResult::Ok;
  if (filter) {
    // The results of the four text calls are not looked at; enabling and saving decide the
    // outcome.
    IsaWebFilterSetText(filter, IsaFilterText::Name, kDisplayName);
    IsaWebFilterSetText(filter, IsaFilterText::Description, kDescription);
    IsaWebFilterSetText(filter, IsaFilterText::Vendor, kVendor);
    IsaWebFilterSetText(filter, IsaFilterText::Version, kVersion);
    r = IsaWebFilterEnable(filter, true);
    if (r != IsaResult::Ok) {
      LogCode("Failed to Enable the filter. Error code is %lx\r\n", r);
      result = RegistrationResult::IsaStepFailed;
    } else if (r = IsaSave(filter); r != IsaResult::Ok && r != IsaResult::NothingToSave) {
      LogCode("Failed to SAVE filter. Error code is %lx\r\n", r);
      result = RegistrationResult::IsaStepFailed;
    } else {
      IsaRefresh(filter);
    }
    IsaRelease(filter);
    if (result != RegistrationResult::Ok) return result;
  }
  // The collection is saved after the filter itself, and as there, NothingToSave counts as
  // success.
  r = IsaSave(filters);
  if (r != IsaResult::Ok && r != IsaResult::NothingToSave) {
    LogCode("Failed to save the filter. Error code is %lx\r\n", r);
    return RegistrationResult::IsaStepFailed;
  }
  IsaRefresh(filters);
  return RegistrationResult::Ok;
}

// 9. Registered already, in an array: the local member must refer to the filter.
RegistrationResult AddLocalReference(IsaObject* enterpriseRoot) {
  IsaObject* server = nullptr;
  const IsaResult r = IsaGetLocalServer(enterpriseRoot, &server);
  if (r != IsaResult::Ok) {
    LogProblem("0xDAFA03", r);
    return RegistrationResult::IsaStepFailed;
  }
  IsaObject* refs = nullptr;
  // A failure here ends the step without a log entry.
  if (IsaServerWebFilterRefs(server, &refs) == IsaResult::Ok && IsaFilterRefsAdd(refs, kFilterGuid) == IsaResult::Ok &&
      IsaSave(refs) == IsaResult::Ok) {
    IsaRefresh(refs);
    IsaSave(server);
  }
  IsaRelease(refs);
  IsaRelease(server);
  return RegistrationResult::Ok;
}

// 10. Removal: off every member, then out of the web filters; failures here are ignored.
void RemoveFilter(IsaObject* array, IsaObject* filters, bool enterprise) {
  if (enterprise) {
    IsaObject* servers = nullptr;
    int count = 0;
    if (IsaArrayServers(array, &servers) == IsaResult::Ok && IsaServersCount(servers, &count) == IsaResult::Ok) {
      // Members are numbered from 1: a count of 3 visits items 1, 2 and 3.
      for (int i = 1; i <= count; ++i) {
        IsaObject *server = nullptr, *refs = nullptr;
        bool contains = false;
        // The chain stops at the first failure. A member that does not hold the reference is
        // neither changed nor saved, and only a saved change is refreshed.
        if (IsaServersItem(servers, i, &server) == IsaResult::Ok &&
            IsaServerWebFilterRefs(server, &refs) == IsaResult::Ok &&
            IsaFilterRefsContains(refs, kFilterGuid, &contains) == IsaResult::Ok && contains &&
            IsaFilterRefsRemove(refs, kFilterGuid) == IsaResult::Ok && IsaSave(refs) == IsaResult::Ok)
          IsaRefresh(refs);
        IsaRelease(refs);
        IsaRelease(server);
      }
    }
    IsaRelease(servers);
  }
  if (IsaWebFiltersRemove(filters, kFilterGuid) == IsaResult::Ok && IsaSave(filters) == IsaResult::Ok)
    IsaRefresh(filters);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks its text;
// "unknown" is left for values outside the enumeration.
const char* RegistrationResultText(RegistrationResult result) {
  switch (result) {
    case RegistrationResult::Ok: return "registration done";
    case RegistrationResult::ComFailed: return "the administration objects could not be started";
    case RegistrationResult::IsaStepFailed: return "a step of the proxy's configuration failed";
  }
  return "unknown";
}

// A log that cannot be opened is passed over silently, so logging does not change the result of a
// registration.
void WriteRegLog(const char* text) {
  if (g_regLog.empty() || !text) return;
  const int fd = FsOpen(g_regLog.c_str(), FS_WRITE, FS_SHARE_READ, FS_CREATE_ALWAYS, FS_ATTR_NORMAL, 0644);
  if (fd < 0) return;
  DWORD written = 0;
  FsWrite(fd, text, static_cast<DWORD>(strlen(text)), &written);
  FsClose(fd);
}

RegistrationResult UpdateIsaRegistration(RegistrationAction action, const char* pluginFile) {
  // 1. The plug-in's folder and its registration log, which starts absent.
  const std::string plugin = pluginFile ? pluginFile : "";
  // "/opt/x/plug.so" gives "/opt/x/VedraPlgReg.txt". A bare file name, or a null pluginFile, gives
  // "./VedraPlgReg.txt".
  const size_t slash = plugin.rfind('/');
  g_regLog = (slash == std::string::npos ? std::string(".") : plugin.substr(0, slash)) + kRegLogName;
  FsDelete(g_regLog.c_str());

  // 2. The product folder, without a trailing slash.
  char path[4096] = {};
  std::string productFolder;
  // A missing value leaves the folder empty, which WidenAccessRights reports. "/opt/x//" becomes
  // "/opt/x", but a lone "/" is kept.
  if (RegReadString(kProductKey, "Path", path, sizeof path)) {
    productFolder = path;
    while (productFolder.size() > 1 && productFolder.back() == '/') productFolder.pop_back();
  }

  // 3. Nothing to start: the administration objects are plain calls here.
  const bool registering = action == RegistrationAction::Register;
  if (registering) WidenAccessRights(productFolder, plugin.c_str());

  // 5. The roots: Enterprise where the configuration has an array with members.
  Objects o;
  // Failing to get the Enterprise root is no error; it only selects the Standard one. The Standard
  // root must be there in both cases.
  const bool enterprise = IsaCreateRoot(IsaEdition::Enterprise, "", &o.enterprise) == IsaResult::Ok;
  IsaResult r = IsaCreateRoot(IsaEdition::Standard, "", &o.root);
  if (r != IsaResult::Ok || !o.root) {
    LogProblem("0xDAFA1", r);
    return RegistrationResult::IsaStepFailed;
  }
  IsaObject* root = enterprise ? o.enterprise : o.root;

  // 6. Array, extensions, web filters.
  r = IsaGetContainingArray(root, &o.array);
  // Each step runs only if the one before succeeded, so r still holds the first failure when it is
  // logged.
  if (r == IsaResult::Ok) r = IsaArrayExtensions(o.array, &o.extensions);
  if (r == IsaResult::Ok) r = IsaExtensionsWebFilters(o.extensions, &o.filters);
  if (r != IsaResult::Ok) {
    LogProblem("0xDAFA2", r);
    return RegistrationResult::IsaStepFailed;
  }

  // 7. Registered already?
  IsaObject* existing = nullptr;
  // Only the presence of the filter matters, so the object is released at once.
  const bool registered = IsaWebFiltersItem(o.filters, kFilterGuid, &existing) == IsaResult::Ok;
  IsaRelease(existing);

  if (registering && !registered) return AddFilter(o.filters, plugin.c_str());
  // Without an array there are no member references to add, so a filter that is already listed
  // needs nothing more.
  if (registering) return enterprise ? AddLocalReference(o.enterprise) : RegistrationResult::Ok;
  // Runs even if the lookup failed, so references left on members are still taken off.
  RemoveFilter(o.array, o.filters, enterprise);
  return RegistrationResult::Ok;
}
