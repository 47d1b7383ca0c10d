// The pieces of zstd files, ar archives and rpm packages, with small limits so that each limit is
// passed by a few kilobytes; the pieces are collected instead of scanned.
#include "engines/kavssdi/unopened.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace {

// In order: 8192 bytes for a piece, 20000 for all decompressed bytes, and 3 nesting levels.
const UnopenedLimits kLimits = {8192, 20000, 3};

std::string Zstd(const std::string& bytes) {
  // The buffer starts at the worst-case compressed size and is then cut to what was written.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

std::string ArMember(const std::string& name, const std::string& data) {
  // The fields add up to 60 characters (16+12+6+6+8+10 and the two-byte end mark); the extra byte
  // is for snprintf's closing zero, which is not copied. Names must fit in 16 characters, as a
  // longer one would shift every later field.
  char header[61];
  snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0",
           "100644", data.size());
  // The pad newline after odd data is not counted in the size field.
  return std::string(header, 60) + data + (data.size() % 2 ? "\n" : "");
}

std::string Ar(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "!<arch>\n";
  for (const auto& [name, data] : members) out += ArMember(name, data);
  return out;
}

// Lead, an empty signature header (padded to 8 bytes), an empty header, the payload.
std::string Rpm(const std::string& payload) {
  std::string lead(96, '\0');
  lead.replace(0, 4, "\xED\xAB\xEE\xDB");
  // Zero entries and zero data bytes make a header of exactly 16 bytes. The first ends at 112,
  // already a multiple of 8, so no padding is needed and the payload starts at 128.
  const std::string empty = std::string("\x8E\xAD\xE8\x01", 4) + std::string(12, '\0');
  return lead + empty + empty + payload;
}

std::vector<std::string>* t_pieces = nullptr;
bool Collect(void*, const unsigned char* data, size_t size) {
  // The bytes are copied because a decompressed piece is gone once the walk leaves it.
  t_pieces->emplace_back(reinterpret_cast<const char*>(data), size);
  return t_pieces->back().find("FOUND") == std::string::npos;
}

TEST(Unopened, PiecesOfEachFormatAndTheirLimits) {
  const std::string text(3000, 't');
  const std::string deb = Ar({{"debian-binary", "2.0\n"}, {"control.tar.zst", Zstd("control")},
                              {"data.tar.zst", Zstd(text)}});
  std::string cutZstd = Zstd(text);
  cutZstd.resize(cutZstd.size() / 2);
  std::string badAr = Ar({{"a", text}});
  // Skips the 8-byte archive magic and hits the first byte of the end mark, at offset 58 of the
  // member header.
  badAr[8 + 58] = 'x';
  // Damaged cases fail at different checks. The ar cut to 500 bytes leaves 432 after its headers
  // for a member of 3000. The rpm still has the magic of its first header, but the x bytes read as
  // counts far larger than the file.
  const struct {
    const char* why;
    std::string bytes;
    Unopened expected;
    std::vector<std::string> pieces;
    // Null means that the name is not checked.
    const char* limitName;
  } cases[] = {
      {"a zstd file: its text", Zstd(text), Unopened::Done, {text}, nullptr},
      {"two zstd frames make one piece", Zstd("ab") + Zstd("cd"), Unopened::Done, {"abcd"}, nullptr},
      {"a Debian package: each member, the zstd ones opened",
       deb, Unopened::Done,
       {"2.0\n", Zstd("control"), "control", Zstd(text), text}, nullptr},
      {"an rpm package: its payload, opened", Rpm(Zstd(text)), Unopened::Done, {Zstd(text), text},
       nullptr},
      {"the visitor's finding stops the walk", Ar({{"a", "FOUND"}, {"b", "never"}}),
       Unopened::Stopped, {"FOUND"}, nullptr},
      {"a cut zstd frame", cutZstd, Unopened::Damaged, {}, nullptr},
      {"an ar member header without its end mark", badAr, Unopened::Damaged, {}, nullptr},
      {"an ar member longer than the file", Ar({{"a", text}}).substr(0, 500), Unopened::Damaged, {}, nullptr},
      {"an rpm without its headers", Rpm("").substr(0, 100) + "xxxxxxxxxxxxxxxx", Unopened::Damaged, {}, nullptr},
      {"a zstd piece over the piece limit", Zstd(std::string(9000, 'z')), Unopened::OverLimit, {},
       "Heuristics.Limits.Exceeded.MaxFileSize"},
      {"zstd pieces over the total", Ar({{"a", Zstd(std::string(8000, 'a'))}, {"b", Zstd(std::string(8000, 'b'))},
                                         {"c", Zstd(std::string(8000, 'c'))}}),
       Unopened::OverLimit, {}, "Heuristics.Limits.Exceeded.MaxScanSize"},
      {"zstd in zstd in zstd in zstd", Zstd(Zstd(Zstd(Zstd("deep")))), Unopened::OverLimit, {},
       "Heuristics.Limits.Exceeded.MaxRecursion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // WalkUnopened expects input that passes this test, so a case failing it would say nothing
    // about the walk.
    ASSERT_TRUE(StartsUnopened(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
    std::vector<std::string> pieces;
    t_pieces = &pieces;
    const char* limitName = nullptr;
    EXPECT_EQ(WalkUnopened(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                           kLimits, nullptr, Collect, nullptr, &limitName),
              c.expected);
    // Pieces may have been delivered before the walk failed, and the table does not list them. In
    // the total case five arrive, the last being the third compressed member, before 24000 exceeds
    // 20000.
    if (c.expected != Unopened::OverLimit && c.expected != Unopened::Damaged) {
      EXPECT_EQ(pieces, c.pieces);
    }
    if (c.limitName) {
      ASSERT_NE(limitName, nullptr);
      EXPECT_STREQ(limitName, c.limitName);
    }
  }
  // The pointer refers to a vector local to the loop body, so it must not be left set.
  t_pieces = nullptr;
}

}  // namespace
