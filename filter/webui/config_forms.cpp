// List forms and XML data blocks of the configuration and scanning pages.
#include "filter/webui/config_forms.h"

#include <string>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/profile/profile.h"

namespace {

constexpr size_t kValueLimit = 4097;
constexpr size_t kValueCut = 4096;
constexpr size_t kListLimit = 4098;
constexpr char kTrimmed[] = "\r\n<>[];";

}  // namespace

void XmlBlock::Raw(const char* text) { out->Append(text); }

void XmlBlock::Text(const char* text, size_t count) {
  out->AppendEscaped(Markup::kXml, FieldText(text, count));
}

void XmlBlock::Element(const char* open, const char* value, size_t count, const char* close) {
  Raw(open);
  Text(value, count);
  Raw(close);
}

ListKind ListFormTarget(const char* path) {
  if (path[0] == '\0') return ListKind::kDefault;
  if (strstr(path + 1, "addexcludeduser=") != nullptr) return ListKind::kClients;
  if (strstr(path + 1, "addexcludedURL=") != nullptr) return ListKind::kSites;
  return ListKind::kDefault;
}

void StoreListText(const ListTarget& target, const char* text) {
  CopyText(target.field, target.width, text);
  WritePrivateProfileString(target.section, target.key, target.field,
                            g_plugin.settings.configFile);
}

bool ApplyListForm(const char* url, const ListTarget& target, int requestNumber) {
  const char* begin = strstr(url, "&allOptions=");
  const char* end = strstr(url, "&apply=Apply");
  if (begin == nullptr || end == nullptr) return false;
  begin += strlen("&allOptions=");
  PLOG("%d begin:%d end:%d\r\n", requestNumber, static_cast<int>(begin - url),
       static_cast<int>(end - url));
  if (end <= begin) return false;
  std::string value(begin, end - begin);
  if (value.size() > kValueLimit) value.resize(kValueCut);

  std::string list;
  size_t from = 0;
  for (;;) {
    const size_t plus = value.find('+', from);
    std::string piece = value.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
    piece.erase(0, piece.find_first_not_of(kTrimmed));
    const size_t last = piece.find_last_not_of(kTrimmed);
    piece.erase(last == std::string::npos ? 0 : last + 1);
    const int escape = FindNoCase(piece.data(), static_cast<DWORD>(piece.size()), "%5C", 3, 0);
    if (!piece.empty() && escape >= 0) {
      piece[static_cast<size_t>(escape)] = '\\';
      piece.erase(static_cast<size_t>(escape) + 1, 2);
      while (!piece.empty() && (piece.back() == '<' || piece.back() == '%')) piece.pop_back();
    }
    if (!piece.empty() && list.size() + piece.size() + 2 < kListLimit) list += ";" + piece + ";";
    if (plus == std::string::npos) break;
    from = plus + 1;
  }
  if (list.empty()) return false;
  StoreListText(target, list.c_str());
  PLOG(target.logFormat, target.field);
  return true;
}
