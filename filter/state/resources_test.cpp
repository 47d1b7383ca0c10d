// The embedded resources as the web interface gets them: the timeline picture read back with a
// real PNG/zlib decoder (python3), the blocked-list script run under node with a small document.
#include "filter/state/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "filter/state/state_test_env.h"

namespace {

// Writes the bytes to a file in the temporary folder and returns its path. The process id in the
// name keeps two test processes apart, but a second call with the same name in one process
// overwrites the first file. The caller removes the file.
std::string Temp(const std::string& name, const BYTE* data, DWORD size) {
  const std::string path = std::filesystem::temp_directory_path() /
                           (name + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before another program opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), size);
  return path;
}

// The decoding is left to python3, so the picture is judged by a reader that shares no code with
// the plug-in.
TEST(EmbeddedResources, TimelinePictureIsA311By12RgbPng) {
  const BYTE* data = nullptr;
  DWORD size = 0;
  // An ASSERT, since the lines below would otherwise read from a null pointer.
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
  // The check goes into a file of its own, so its quotes and backslashes never pass through the
  // shell.
  const std::string script = Temp("check_png.py.", reinterpret_cast<const BYTE*>(check.data()),
                                  static_cast<DWORD>(check.size()));
  // The numbers are width, height, bit depth, colour type 2 (RGB) and compression method 0; True
  // means more than two different byte values, so a blank picture fails. The inflated data must be
  // 12 * (1 + 3 * 311) = 11208 bytes. CommandOutput also collects standard error, so a failed
  // python assert shows its traceback here.
  EXPECT_EQ(CommandOutput("python3 " + script + " " + path), "311 12 8 2 0 True\n");
  // EXPECT_EQ goes on after a mismatch, so the files are removed in that case too.
  std::filesystem::remove(path);
  std::filesystem::remove(script);
}

TEST(EmbeddedResources, BlockedListScriptAddsRowsNewestFirstAsText) {
  const BYTE* data = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(FindEmbeddedResource("TILLETSTREAM", 124, &data, &size));
  // Built from pointer and size, so the bytes need no terminating zero.
  const std::string code(reinterpret_cast<const char*>(data), size);
  // The bytes are pasted into a JavaScript program below, where an HTML tag would be a syntax
  // error.
  ASSERT_EQ(code.find("<script"), std::string::npos) << "the page writes the element, with its nonce";
  // A document as an HTML parser makes it of the island and the open table: an RQ outside ISAUP
  // is not a record, a record without URL adds no row; cells show their text as text.
  const std::string harness =
      "function el(name, kids) { var e = { nodeName: name, nodeType: 1, childNodes: kids || [],\n"
      "  style: {}, appendChild: function (k) { k.parentNode = e; e.childNodes.push(k); } };\n"
      "  e.childNodes.forEach(function (k) { k.parentNode = e; });\n"
      "  Object.defineProperty(e, 'textContent', { get: function () { return e.text !== undefined ? e.text :\n"
      "    e.childNodes.map(function (k) { return k.textContent; }).join(''); },\n"
      "    set: function (v) { e.text = String(v); } });\n"
      "  e.getElementsByTagName = function (t) { var out = [];\n"
      "    (function walk(n) { (n.childNodes || []).forEach(function (k) {\n"
      "      if (k.nodeType == 1 && k.nodeName.toUpperCase() == t) out.push(k); walk(k); }); })(e);\n"
      "    return out; };\n"
      "  return e; }\n"
      "function txt(v) { return { nodeType: 3, textContent: v }; }\n"
      "function rq(url, usr, cmp, tm, cat) { return el('RQ', [el('URL', url), el('USR', [txt(usr)]),\n"
      "  el('CMP', [txt(cmp)]), el('TM', [txt(tm)]), el('CAT', [txt(cat)])]); }\n"
      "var island = el('XML', [el('ISAUP', [rq([txt('http://a.test/?\"><svg onload=x()>')], 'al', '10.0.0.1', '5.3.2005 9:7', 'Adult'),\n"
      "  rq([], 'nobody', '10.0.0.9', '1.1.2005 1:1', 'X'),\n"
      "  rq([txt('http://c.test/\\n')], 'cy', '10.0.0.3', '6.3.2005 0:1', 'News\\nGames')]),\n"
      "  el('OTHER', [rq([txt('http://outside.test/')], 'o', 'o', 'o', 'o')])]);\n"
      "var tbody = el('TBODY'), script = el('SCRIPT'), table = el('TABLE', [tbody]);\n"
      "table.tBodies = [tbody]; tbody.appendChild(script);\n"
      "var document = { currentScript: script,\n"
      "  getElementById: function (id) { return id == 'BLOCKED' ? island : null; },\n"
      "  createElement: function (name) { return el(name.toUpperCase()); } };\n";
  // Prints one line for each TR directly under the table body, each cell in brackets. It reads
  // td.text, which only the textContent setter of the harness fills, so a cell written through
  // innerHTML would print as undefined.
  const std::string report =
      "\nconsole.log(tbody.childNodes.filter(function (k) { return k.nodeName == 'TR'; })\n"
      "  .map(function (tr) { return tr.childNodes.map(function (td) { return '[' + td.text + ']'; }).join(''); })\n"
      "  .join('\\n'));\n";
  // The order matters: the script finds document and its data already defined when it runs, and
  // the report sees the rows it has added.
  const std::string program = harness + code + report;
  const std::string file = Temp("blocked_list.js.", reinterpret_cast<const BYTE*>(program.data()),
                                static_cast<DWORD>(program.size()));
  // The island lists a.test before c.test, so the newest-first order is the reverse of the
  // document order. The line feeds in the second URL and category come out as spaces, and the
  // markup in the first URL stays plain text.
  EXPECT_EQ(CommandOutput("node " + file),
            "[][http://c.test/ ][10.0.0.3][cy][News Games][6.3.2005 0:1]\n"
            "[][http://a.test/?\"><svg onload=x()>][10.0.0.1][al][Adult][5.3.2005 9:7]\n");
  std::filesystem::remove(file);
}

TEST(EmbeddedResources, UnknownNumberOrTypeIsNotFound) {
  // Both outputs start with values other than null and 0, so the checks below prove that a failed
  // lookup clears them.
  const BYTE* data = reinterpret_cast<const BYTE*>("x");
  DWORD size = 1;
  EXPECT_FALSE(FindEmbeddedResource("TILLETSTREAM", 121, &data, &size));
  EXPECT_EQ(GetLastError(), 1814u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  // The number exists but the type does not, which must give the type error and not the name
  // error.
  EXPECT_FALSE(FindEmbeddedResource("PICTURE", 120, &data, &size));
  EXPECT_EQ(GetLastError(), 1813u);
}

}  // namespace
