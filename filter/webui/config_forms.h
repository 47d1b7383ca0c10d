// What the configuration and scanning pages share: the lists their forms edit, the list form
// itself (ApplyListForm), the XML data blocks in front of their templates.
#pragma once

#include <cstddef>
#include <cstring>

#include "filter/webui/interface_page.h"

// A stored list and where it is written.
struct ListTarget {
  char* field;
  size_t width;
  const char* section;
  const char* key;
  const char* logFormat;  // one "%s": the new list
};

enum class ListKind { kDefault, kClients, kSites };
// Which list a list form edits: "addexcludeduser=" after the path's first character names the
// client list, else "addexcludedURL=" the site list, else the page's default list.
ListKind ListFormTarget(const char* path);

// The list form "&allOptions=" + entries joined by "+" + "&apply=Apply" in url: the entries
// cleaned, framed by ";" and stored into target and its key of the configuration file. False
// (nothing changed) when the value is missing or empty or holds no entry.
bool ApplyListForm(const char* url, const ListTarget& target, int requestNumber);
// Stores text as the whole list and writes it.
void StoreListText(const ListTarget& target, const char* text);

// Calls fn(entry, length) for every entry of a ";"-framed list until it returns false.
template <typename Fn>
void ForEachEntry(const char* list, Fn fn) {
  for (const char* p = list; *p != '\0';) {
    while (*p == ';') ++p;
    if (*p == '\0') break;
    const char* end = strchr(p, ';');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (!fn(p, length)) break;
    p += length;
  }
}

// An XML data block, written straight into the answer (whatever its length). Values are
// written by the escaping module's XML rules.
struct XmlBlock {
  PageWriter* out;
  void Raw(const char* text);
  void Text(const char* text, size_t count);
  void Element(const char* open, const char* value, size_t count, const char* close);
};

// The CONFIG data block of the configuration pages (config_pages.cpp) and the scanner block of
// the scanning pages (scanner_pages.cpp), whole.
void AppendConfigXml(InterfaceRequest* r);
void AppendScannerXml(InterfaceRequest* r);
