/*
 * Splits a line of site and set name at its first blank, has a script function add the one to the
 * other, and writes the answer over the input in the same buffer. RunDestinationSetScript copies
 * and splits the input; RunScript runs the script file and turns each outcome into a text and a
 * return code. A script that failed still returns 1, so only the text tells success from failure.
 */
#include "service/destination_set.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/text.h"
#include "platform/script/script_file.h"

namespace {

constexpr size_t kInputChars = 254;
constexpr size_t kAnswerChars = 100;

// Steps 3 to 7: the script run on site and set; the answer goes into text.
int RunScript(ServiceState* s, const std::string& site, const std::string& set,
              char (&text)[1024]) {
  char path[SERVICE_PATH_WIDTH + 32];
  snprintf(path, sizeof path, "%s/%s", s->productFolder, DESTINATION_SET_SCRIPT_FILE);
  const char* args[3] = {site.c_str(), set.c_str(), "not in use"};
  ScriptFileRun run;
  RunScriptFile(path, "VBScript", "AddSiteToDestinationSet", args, 3,
                DESTINATION_SET_SCRIPT_TIMEOUT, &run);
  switch (run.outcome) {
    case ScriptFileOutcome::OpenFailed:
      CopyText(text, "failed to open script.\r\n");
      return 0;
    case ScriptFileOutcome::ReadFailed:
      CopyText(text, "Failed to read script.\r\n");
      return 0;
    case ScriptFileOutcome::NoEngine:
      CopyText(text, "Error:Failed to load ScriptEngine.");
      return 0;
    case ScriptFileOutcome::Failed:
      // With error details the text gives number, line and at most 94 characters of description;
      // without them only the run's result code is known.
      if (run.hasError)
        snprintf(text, sizeof text, "Error: 0x%08x Line:%d.%.94s",
                 static_cast<unsigned>(run.error.number), run.error.line, run.error.description);
      else
        snprintf(text, sizeof text, "Error: Exception 0x%08x in update Script.",
                 static_cast<unsigned>(run.result));
      return 1;
    case ScriptFileOutcome::Ran:
      snprintf(text, sizeof text, "%.100s", run.text.c_str());
      return 1;
  }
  return 1;
}

}  // namespace

int RunDestinationSetScript(ServiceState* s, char (&text)[1024]) {
  // 1., 2. The site before the first blank, the set name after it.
  char input[kInputChars + 1];
  // Copied first because text is overwritten by the answer; input past 254 characters is dropped.
  snprintf(input, sizeof input, "%.254s", text);
  const char* blank = strchr(input, ' ');
  if (blank == nullptr) {
    CopyText(text, "Error: wrong parameters");
    return 0;
  }
  try {
    const std::string site(input, static_cast<size_t>(blank - input));
    // "cards.test Gambling Sites" gives site "cards.test" and set "Gambling Sites".
    const std::string set(blank + 1);
    return RunScript(s, site, set, text);
  } catch (...) {
    CopyText(text, "Error:Script exception occured.");
    return 1;
  }
}
