// vendrel-register [--unregister] [--plugin PATH] [WORD...]: loads VedraPlg.so and calls its
// DllRegisterServer (or DllUnregisterServer), which adds, enables and refers to the plug-in in
// vendrel-proxy's configuration (or takes it out again). Prints the result and the registration
// log when there is one. The plug-in is "<Path>/VedraPlg.so" (registry value Path) unless
// --plugin names it. Further words stay on the command line, where the registration looks for
// "HIGH" (high priority) and "BOTH" (both directions). Exit 0 on success, 1 on failure, 2 for a
// bad command line. The proxy reads its configuration at start: restart it afterwards.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/registry/registry.h"

namespace {

int Usage() {
  fputs("usage: vendrel-register [--unregister] [--plugin PATH] [HIGH] [BOTH]\n", stderr);
  return 2;
}

const char* Meaning(int result) {
  switch (result) {
    case 0: return "done";
    case -1: return "the administration objects could not be started";
    case -2: return "a step of the proxy's configuration failed";
    default: return "unknown result";
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  std::string plugin;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--unregister") == 0) {
      unregister = true;
    } else if (strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
      plugin = argv[++i];
    } else if (argv[i][0] == '-') {
      return Usage();
    }
  }
  if (plugin.empty()) {
    char path[4096] = {};
    if (!RegReadString("SOFTWARE\\Orlenz\\Vendrel", "Path", path, sizeof path)) {
      fputs("vendrel-register: no registry value Path under SOFTWARE\\Orlenz\\Vendrel; name the plug-in "
            "with --plugin\n",
            stderr);
      return 1;
    }
    plugin = std::string(path) + "/VedraPlg.so";
  }
  // Kept mapped to the end: what the plug-in's start-up allocated stays reachable.
  void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib) {
    fprintf(stderr, "vendrel-register: cannot load %s: %s\n", plugin.c_str(), dlerror());
    return 1;
  }
  const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<int32_t (*)()>(dlsym(lib, name));
  if (!call) {
    fprintf(stderr, "vendrel-register: %s has no %s\n", plugin.c_str(), name);
    dlclose(lib);
    return 1;
  }
  const int result = call();
  printf("%s: %d (%s)\n", name, result, Meaning(result));
  // The registration log beside the plug-in holds the last problem reported, if any.
  char resolved[4096] = {};
  std::string log = plugin.substr(0, plugin.rfind('/') == std::string::npos ? 0 : plugin.rfind('/'));
  if (realpath(plugin.c_str(), resolved)) log = std::string(resolved).substr(0, std::string(resolved).rfind('/'));
  log += "/VedraPlgReg.txt";
  std::ifstream in(log, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    printf("registration log %s:\n%s\n", log.c_str(), text.str().c_str());
  }
  dlclose(lib);
  return result == 0 ? 0 : 1;
}
