/*
 * Pins the object names and slot addresses to literal values, because separately built programs
 * must agree on them. The name tests compare whole strings; the layout test turns the returned
 * pointers into byte offsets within a block and compares these with base plus index times width.
 * Index limits are checked by asking for the first value outside the range.
 */
#include "common/control_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

// got is a std::string so that each case copies its name out of the shared buffer b before the
// next initialiser overwrites it.
struct NameCase {
  const char* why;
  std::string got;
  const char* want;
};

TEST(ControlChannelNames, EveryObjectFamilyByteForByte) {
  char b[OBJECT_NAME_WIDTH];
  const NameCase cases[] = {
      {"section", CHANNEL_SECTION_NAME, "MONCOMCHANNEL56058"},
      {"first rating event", RatingEventName(b, 0), "MONSYNCCOMEVENTCHANNEL56058-0"},
      {"last rating event, two digits", RatingEventName(b, 11), "MONSYNCCOMEVENTCHANNEL56058-11"},
      {"rating mutex", RatingMutexName(b, 11), "56058VedraComSlot-11"},
      {"scan mutex", ScanMutexName(b, 6), "56058VedraCMDSlot-6"},
      {"bd command event", ScanCommandEventName(b, ENGINE_BD, 1, 0),
       "MONSYNCCmdEVENTCHANNEL56058-Av1-0"},
      {"bd result event", ScanResultEventName(b, ENGINE_BD, 2, 3),
       "MONSYNCCmdResultEVENTCHANNEL56058-Av2-3"},
      {"kav command event: instance first, slot second", ScanCommandEventName(b, ENGINE_KAV, 2, 6),
       "MONSYNCCmdEVENTCHANNEL56058-AvK2-6"},
      {"kav result event", ScanResultEventName(b, ENGINE_KAV, 1, 5),
       "MONSYNCCmdResultEVENTCHANNEL56058-AvK1-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.why;
}

TEST(ControlChannelNames, InstanceFoldersAndVersionFiles) {
  EXPECT_STREQ(InstanceFolderName(ENGINE_BD, 1), "Av1");
  EXPECT_STREQ(InstanceFolderName(ENGINE_BD, 2), "Av2");
  EXPECT_STREQ(InstanceFolderName(ENGINE_KAV, 1), "AvK1");
  EXPECT_STREQ(InstanceFolderName(ENGINE_KAV, 2), "AvK2");
  EXPECT_EQ(InstanceFolderName(ENGINE_KAV, 0), nullptr);
  EXPECT_EQ(InstanceFolderName(ENGINE_BD, 3), nullptr);
  EXPECT_STREQ(VersionFileName(ENGINE_BD), "bitdefender.txt");
  EXPECT_STREQ(VersionFileName(ENGINE_KAV), "kasperskyss.txt");

  // The instance comes from the third character of the worker's argument.
  const std::pair<const char*, int> args[] = {{"Av1", 1}, {"Av2", 2}, {"AvK2", 0}, {"Av3", 0},
                                              {"xx2", 2}, {"Av", 0},  {nullptr, 0}};
  // The "(none)" text is needed because streaming a null char pointer into the failure message is
  // not allowed.
  for (const auto& [arg, instance] : args)
    EXPECT_EQ(WorkerInstanceNumber(arg), instance) << (arg ? arg : "(none)");
  char instanceName[8];
  FormatInstanceName(instanceName, 2);
  EXPECT_STREQ(instanceName, "Av2");
  FormatInstanceName(instanceName, 0);
  EXPECT_STREQ(instanceName, "Av0");

  char folder[256];
  FormatEngineFolder(folder, "/opt/vendrel", ENGINE_KAV, 2);
  EXPECT_STREQ(folder, "/opt/vendrel/AvK2/");
  FormatEngineFolder(folder, "/opt/vendrel", ENGINE_BD, 1);
  EXPECT_STREQ(folder, "/opt/vendrel/Av1/");
}

// The slot helpers must land on base + (instance x 7 + slot) x width of the raw block.
TEST(ControlChannelSlots, AddressesFollowTheRawLayout) {
  // Static storage keeps the 77276 bytes off the stack.
  static ControlChannel ch;
  auto at = [&](const char* p) { return p - reinterpret_cast<char*>(&ch); };
  ScanSlot kav = ScanSlotOf(&ch, ENGINE_KAV, 2, 6);
  // The last slot of the last row is index 20, at 30604; its 512 bytes end at 31116, exactly where
  // BdResult begins.
  EXPECT_EQ(at(kav.Command), 20364 + (2 * 7 + 6) * 512);
  EXPECT_EQ(at(kav.Result), 52620 + (2 * 7 + 6) * 1024);
  ScanSlot bd = ScanSlotOf(&ch, ENGINE_BD, 0, 0);
  EXPECT_EQ(at(bd.Command), 9612);
  EXPECT_EQ(at(bd.Result), 31116);
  ScanSlot bd1 = ScanSlotOf(&ch, ENGINE_BD, 1, 3);
  // Instance 1, slot 3 is index 1 x 7 + 3 = 10, which would differ if instance and slot were
  // swapped (3 x 7 + 1 = 22).
  EXPECT_EQ(at(bd1.Command), 9612 + 10 * 512);
  EXPECT_EQ(at(bd1.Result), 31116 + 10 * 1024);
  // Row 3 and slot 7 are each one past the end, and either alone makes both pointers null.
  EXPECT_EQ(ScanSlotOf(&ch, ENGINE_BD, 3, 0).Command, nullptr);
  EXPECT_EQ(ScanSlotOf(&ch, ENGINE_BD, 1, 7).Result, nullptr);

  RatingSlot r = RatingSlotOf(&ch, 11);
  // Slot 11 starts at 6280 and ends at 6536, the start of RatingResult.
  EXPECT_EQ(at(r.Request), 3464 + 11 * 256);
  EXPECT_EQ(at(r.Result), 6536 + 11 * 128);
  EXPECT_EQ(RatingSlotOf(&ch, 12).Request, nullptr);

  // Instance 2 is the second element: 268 + 540 = 808.
  EXPECT_EQ(at(reinterpret_cast<char*>(EngineBlock(&ch, ENGINE_BD, 2))), 808);
  EXPECT_EQ(at(reinterpret_cast<char*>(EngineBlock(&ch, ENGINE_KAV, 1))), 1352);
  // Instance 0 has a row of scan slots but no status block.
  EXPECT_EQ(EngineBlock(&ch, ENGINE_KAV, 0), nullptr);
}

}  // namespace
