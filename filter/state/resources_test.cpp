// The embedded resources as the web interface gets them: the timeline picture read back with a
// real PNG/zlib decoder (python3), the blocked-list script run under node with a small document.
#include "filter/state/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "filter/state/state_test_env.h"

namespace {

std::string Temp(const std::string& name, const BYTE* data, DWORD size) {
  const std::string path = std::filesystem::temp_directory_path() /
                           (name + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), size);
  return path;
}

TEST(EmbeddedResources, TimelinePictureIsA311By12RgbPng) {
  const BYTE* data = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(FindEmbeddedResource("TILLETSTREAM", 120, &data, &size));
  const std::string path = Temp("timeline.png.", data, size);
  // Checks every chunk's CRC, inflates the picture and checks each row's length and filter byte.
  const std::string check =
      "import sys, struct, zlib\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "assert d[:8] == b'\\x89PNG\\r\\n\\x1a\\n'\n"
      "i, idat, head = 8, b'', None\n"
      "while i < len(d):\n"
      "  n, = struct.unpack('>I', d[i:i+4]); t = d[i+4:i+8]; body = d[i+8:i+8+n]\n"
      "  assert struct.unpack('>I', d[i+8+n:i+12+n])[0] == zlib.crc32(t + body), t\n"
      "  if t == b'IHDR': head = struct.unpack('>IIBBBBB', body)\n"
      "  if t == b'IDAT': idat += body\n"
      "  i += 12 + n\n"
      "raw = zlib.decompress(idat)\n"
      "w, h = head[0], head[1]\n"
      "assert len(raw) == h * (1 + 3 * w)\n"
      "assert all(raw[r * (1 + 3 * w)] == 0 for r in range(h))\n"
      "print(*head[:5], len(set(raw)) > 2)\n";
  const std::string script = Temp("check_png.py.", reinterpret_cast<const BYTE*>(check.data()),
                                  static_cast<DWORD>(check.size()));
  EXPECT_EQ(CommandOutput("python3 " + script + " " + path), "311 12 8 2 0 True\n");
  std::filesystem::remove(path);
  std::filesystem::remove(script);
}

TEST(EmbeddedResources, BlockedListScriptWritesRowsNewestFirst) {
  const BYTE* data = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(FindEmbeddedResource("TILLETSTREAM", 124, &data, &size));
  const std::string element(reinterpret_cast<const char*>(data), size);
  ASSERT_EQ(element.rfind("<script", 0), 0u);
  const size_t open = element.find("<!--") + 4;
  const std::string code = element.substr(open, element.rfind("//-->") - open);
  // A document as an HTML parser makes it of the island: the URL's character data section is a
  // comment node, an RQ outside ISAUP is not a record, a record without URL writes no row.
  const std::string harness =
      "function el(name, kids) { var e = { nodeName: name, nodeType: 1, childNodes: kids || [] };\n"
      "  e.childNodes.forEach(function (k, i) { k.parentNode = e; k.nextSibling = e.childNodes[i + 1]; });\n"
      "  e.firstChild = e.childNodes[0];\n"
      "  e.getElementsByTagName = function (t) { var out = [];\n"
      "    (function walk(n) { (n.childNodes || []).forEach(function (k) {\n"
      "      if (k.nodeType == 1 && k.nodeName.toUpperCase() == t) out.push(k); walk(k); }); })(e);\n"
      "    return out; };\n"
      "  return e; }\n"
      "function txt(v) { return { nodeType: 3, nodeValue: v }; }\n"
      "function cdataComment(v) { return { nodeType: 8, nodeValue: '[CDATA[' + v + ']]' }; }\n"
      "function rq(url, usr, cmp, tm, cat) { return el('RQ', [el('URL', url), el('USR', [txt(usr)]),\n"
      "  el('CMP', [txt(cmp)]), el('TM', [txt(tm)]), el('CAT', [txt(cat)])]); }\n"
      "var island = el('XML', [el('ISAUP', [rq([cdataComment('http://a.test/<b>')], 'al', '10.0.0.1', '5.3.2005 9:7', 'Adult'),\n"
      "  rq([], 'nobody', '10.0.0.9', '1.1.2005 1:1', 'X'),\n"
      "  rq([txt('http://c.test/\\n')], 'cy', '10.0.0.3', '6.3.2005 0:1', 'News\\nGames')]),\n"
      "  el('OTHER', [rq([txt('http://outside.test/')], 'o', 'o', 'o', 'o')])]);\n"
      "var written = [];\n"
      "var document = { getElementById: function (id) { return id == 'BLOCKED' ? island : null; },\n"
      "  write: function (s) { written.push(s); } };\n";
  const std::string program = harness + code + "\nconsole.log(written.join('\\n'));\n";
  const std::string file = Temp("blocked_list.js.", reinterpret_cast<const BYTE*>(program.data()),
                                static_cast<DWORD>(program.size()));
  EXPECT_EQ(CommandOutput("node " + file),
            "<tr><td></td><td>http://c.test/ </td><td>10.0.0.3</td><td>cy</td><td>News Games</td>"
            "<td>6.3.2005 0:1</td></tr>\n"
            "<tr><td></td><td>http://a.test/&lt;b&gt;</td><td>10.0.0.1</td><td>al</td><td>Adult</td>"
            "<td>5.3.2005 9:7</td></tr>\n");
  std::filesystem::remove(file);
}

TEST(EmbeddedResources, UnknownNumberOrTypeIsNotFound) {
  const BYTE* data = reinterpret_cast<const BYTE*>("x");
  DWORD size = 1;
  EXPECT_FALSE(FindEmbeddedResource("TILLETSTREAM", 121, &data, &size));
  EXPECT_EQ(GetLastError(), 1814u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(FindEmbeddedResource("PICTURE", 120, &data, &size));
  EXPECT_EQ(GetLastError(), 1813u);
}

}  // namespace
