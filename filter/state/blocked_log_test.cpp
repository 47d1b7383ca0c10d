// The blocked-request day files, read back with a real XML parser (python3's xml.etree).
#include "filter/state/blocked_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/state/state_test_env.h"
#include "platform/fs/fs.h"
#include "platform/service/event_log.h"
#include "platform/time/systime.h"

namespace {

// Turns a local wall-clock time into the UTC value the time seam takes; the log stamps its records
// in local time, so tests can expect the very numbers they pass. The 0 after the month is the day
// of the week.
ULONGLONG LocalTime(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  SYSTEMTIME st{year, month, 0, day, hour, minute, 0, 0};
  FILETIME local, utc;
  EXPECT_TRUE(SystemTimeToFileTime(&st, &local));
  EXPECT_TRUE(LocalFileTimeToFileTime(&local, &utc));
  return FileTimeToU64(utc);
}

// The document's root and one line per RQ: URL|USR|CMP|TM|CAT; or the parser's complaint.
std::string ParseXml(const std::string& path) {
  const std::string command =
      "python3 -c \"import sys, xml.etree.ElementTree as E\n"
      "root = E.parse(sys.argv[1]).getroot()\n"
      "print(root.tag)\n"
      "for rq in root.findall('RQ'):\n"
      "  print('|'.join(rq.findtext(t) for t in ('URL', 'USR', 'CMP', 'TM', 'CAT')))\" '" +
      path + "'";
  return CommandOutput(command);
}

// Gives each test its own log below the product folder of the base fixture; the tests freeze the
// clock themselves and then start the log.
class BlockedLogTest : public StateEnvTest {
 protected:
  void SetUp() override {
    // First, because folder_ is built from product_.
    StateEnvTest::SetUp();
    folder_ = product_ + "/debuglogs/";
  }
  void TearDown() override {
    // The log is closed while the clock is still the test's own and before the base fixture cleans
    // up.
    BlockedLogClose(&log_);
    TimeSeamRelease();
    StateEnvTest::TearDown();
  }
  std::string DayFile(const char* date) {
    return folder_ + "Dadadu/logs/VEDRALOG" + date + ".xml";
  }

  BlockedRequestLog log_;
  std::string folder_;
};

// What the BLOCKED page reads back is what was refused, whatever markup the texts hold; the file
// stays a well-formed document for other readers.
TEST_F(BlockedLogTest, RecordsReadBackAsTheyWereGiven) {
  // With the clock frozen the expected time is exact: 09:07 reads back as "9:7".
  TimeSeamFreeze(LocalTime(2005, 3, 5, 9, 7));
  BlockedLogStart(&log_, folder_.c_str(), 5);
  // Each case aims at one step of the round trip: the URL at the splitting of "]]>", the user and
  // category texts at escaping and decoding, and the third at record tags inside the data.
  const struct {
    const char* why;
    std::string url, user, categories;
  } cases[] = {
      {"a URL that leaves a bogus comment", "http://o.test/x.exe?><svg/onload=fetch('/x')>",
       "alice", "Infected:EICAR"},
      {"section ends, also several", "http://o.test/]]>]]]]><![CDATA[<script>", "]]>", "]]>"},
      {"references and markup in the texts", "http://o.test/&amp;<RQ></RQ></URL><USR>",
       "b&b <x> \"q\" 'a'", "</CAT><CAT>&#60;"},
      {"line ends and UTF-8", "http://o.test/\xC3\xA9", "M\xC3\xBCller", "News\r\nGames"},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(AppendBlockedRequest(&log_, {c.url.c_str(), c.user.c_str(), "10.0.0.1",
                                             c.categories.c_str()}));
  std::vector<BlockedRecordText> read;
  ASSERT_TRUE(ReadBlockedLog(DayFile("20050305").c_str(), [&](const BlockedRecordText& rq) {
    read.push_back(rq);
    // true asks for the next record; false would end the reading here.
    return true;
  }));
  // ASSERT, not EXPECT: the loop below uses the index of read for cases too.
  ASSERT_EQ(read.size(), std::size(cases));
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    EXPECT_EQ(read[i].url, cases[i].url);
    EXPECT_EQ(read[i].userName, cases[i].user);
    EXPECT_EQ(read[i].clientAddress, "10.0.0.1");
    EXPECT_EQ(read[i].time, "5.3.2005 9:7");
    EXPECT_EQ(read[i].categories, cases[i].categories);
  }
  // The part behind the first "|" is the user name, so one search covers a split section and an
  // escaped text.
  EXPECT_NE(ParseXml(DayFile("20050305")).find("http://o.test/]]>]]]]><![CDATA[<script>|]]>|"),
            std::string::npos)
      << "an XML reader gets the same texts";
  EXPECT_FALSE(ReadBlockedLog((folder_ + "none.xml").c_str(), [](const BlockedRecordText&) {
    return true;
  }));
}

TEST_F(BlockedLogTest, RecordsOfOneDayFormOneDocumentAndMidnightStartsTheNext) {
  TimeSeamFreeze(LocalTime(2005, 3, 5, 23, 57));
  BlockedLogStart(&log_, folder_.c_str(), 5);
  ASSERT_TRUE(AppendBlockedRequest(&log_, {"http://a.test/x?q=1&r=<2>", "alice", "10.0.0.1",
                                           "Adult"}));
  // 23:57 becomes 23:58, still the same day, so both records belong in one file.
  TimeSeamAdvance(60 * 1000);
  ASSERT_TRUE(AppendBlockedRequest(&log_, {"http://b.test/]]>end", "b&b <x>", "10.0.0.2",
                                           "Gambling\nNews"}));
  const std::string first = DayFile("20050305");
  const std::string day1 = StateEnvTest::Slurp(first);
  // rfind from position 0 matches only at the very start: the first record follows the skeleton's
  // root tag directly.
  EXPECT_EQ(day1.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<ISAUP>\r\n<RQ>\n", 0), 0u);
  // 15 characters: 5 for "</RQ>", 2 for the line end and 8 for "</ISAUP>".
  EXPECT_EQ(day1.substr(day1.size() - 15), "</RQ>\r\n</ISAUP>");
  EXPECT_EQ(ParseXml(first),
            "ISAUP\n"
            "http://a.test/x?q=1&r=<2>|alice|10.0.0.1|5.3.2005 23:57|Adult\n"
            "http://b.test/]]>end|b&b <x>|10.0.0.2|5.3.2005 23:58|Gambling\nNews\n");

  TimeSeamAdvance(3 * 60 * 1000);  // 00:01 of the next day
  // The day is now 6 while the log holds 5, so this append closes the old file and opens the next
  // one. The empty user name has to give an empty element.
  ASSERT_TRUE(AppendBlockedRequest(&log_, {"http://c.test/", "", "10.0.0.3", "Adult"}));
  EXPECT_EQ(StateEnvTest::Slurp(first), day1) << "the previous day's file stays unchanged";
  EXPECT_EQ(ParseXml(DayFile("20050306")), "ISAUP\nhttp://c.test/||10.0.0.3|6.3.2005 0:1|Adult\n");
}

TEST_F(BlockedLogTest, EmptyExistingFileGetsTheSkeletonFirst) {
  TimeSeamFreeze(LocalTime(2024, 12, 31, 9, 7));
  ASSERT_TRUE(FsCreateFolders((folder_ + "Dadadu/logs").c_str()));
  // Zero bytes: the file exists, but has no closing tag that a record could replace.
  ASSERT_TRUE(FsReplaceFile(DayFile("20241231").c_str(), "", 0));
  BlockedLogStart(&log_, folder_.c_str(), 31);
  ASSERT_TRUE(AppendBlockedRequest(&log_, {"http://d.test/", "u", "10.0.0.4", "News"}));
  EXPECT_EQ(ParseXml(DayFile("20241231")), "ISAUP\nhttp://d.test/|u|10.0.0.4|31.12.2024 9:7|News\n");
  // The number given in the header's comment on the skeleton.
  EXPECT_EQ(sizeof BLOCKED_LOG_SKELETON - 1, 62u);
}

// The gateway's own refusals of a minute reach the logs once the minute is over even when no
// other record follows (the maintenance thread's look); without the day file switch they go to
// the event log only.
TEST_F(BlockedLogTest, CountedRefusalsAreWrittenWhenTheirMinuteEnds) {
  TimeSeamFreeze(LocalTime(2026, 12, 18, 20, 5));
  BlockedLogStart(&log_, folder_.c_str(), 18);
  const std::string events = product_ + "/events.txt";
  const int echo = open(events.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(echo, 0);
  // From here the events also land in a file, where the test can read them.
  SetEventEcho(echo);
  // The outer blanks are there to be trimmed; the double blank inside has to survive, as the
  // expected texts show.
  const BlockedRequest request{"http://f.test/x.exe", "u", "10.0.0.6",
                               " Antivirus Scanner failure.  Overloaded. Please try again later. "};
  // Same cause, engines and minute, so the three become one record with the references "A-1 to
  // A-3".
  for (const char* reference : {"A-1", "A-2", "A-3"})
    ASSERT_TRUE(TallyGatewayRefusal(&log_, {GatewayCause::kNoFreeSlot, 3, request, reference, TRUE}));
  // Another cause with the day file switch off: it may show up only in the events, as a count of
  // 1.
  ASSERT_TRUE(TallyGatewayRefusal(&log_, {GatewayCause::kEngineNotRunning, 2, request, "B-1", FALSE}));
  WriteEndedMinutes(&log_);
  EXPECT_FALSE(FsExists(DayFile("20261218").c_str())) << "the minute is not over";
  // 20:05:00 plus 61 seconds is 20:06:01, so the minute 20:05 is over.
  TimeSeamAdvance(61 * 1000);
  WriteEndedMinutes(&log_);
  // The echo is switched off before its descriptor is closed, so no later event is written to a
  // closed one.
  SetEventEcho(-1);
  close(echo);
  EXPECT_EQ(ParseXml(DayFile("20261218")),
            "ISAUP\n"
            "http://f.test/x.exe|u|10.0.0.6|18.12.2026 20:5|Antivirus Scanner failure.  "
            "Overloaded. Please try again later. (3 refusals in this minute, the first shown; "
            "references A-1 to A-3)\n");
  const std::string logged = StateEnvTest::Slurp(events);
  EXPECT_NE(logged.find("(no free scan slot): 3 in the minute 18.12.2026 20:05."), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("(an engine is not running): 1 in the minute 18.12.2026 20:05. Antivirus "
                        "Scanner failure.  Overloaded. Please try again later. (reference B-1) "
                        "First: http://f.test/x.exe for u from 10.0.0.6."),
            std::string::npos)
      << logged;
  EXPECT_FALSE(TallyGatewayRefusal(&log_, {GatewayCause::kNone, 0, request, "C-1", TRUE}))
      << "a refusal of the content is never counted";
}

TEST_F(BlockedLogTest, AntivirusRefusalCarriesTheFindingAndTheReference) {
  TimeSeamFreeze(LocalTime(2026, 12, 18, 20, 5));
  BlockedLogStart(&log_, folder_.c_str(), 18);
  // The blank in front and the line end go, the double blank within stays, and the reference is
  // added after the trimming.
  ASSERT_TRUE(AppendAntivirusRefusal(
      &log_, {"http://f.test/x.exe", "u", "10.0.0.6", " Kaspersky:  Infected:Eicar <x> \r\n"},
      "6763A2F0-17"));
  // An empty reference adds nothing, not even empty brackets.
  ASSERT_TRUE(AppendAntivirusRefusal(&log_, {"http://f.test/y.exe", "", "10.0.0.6", "Failed"}, ""));
  EXPECT_EQ(ParseXml(DayFile("20261218")),
            "ISAUP\n"
            "http://f.test/x.exe|u|10.0.0.6|18.12.2026 20:5|Kaspersky:  Infected:Eicar <x> "
            "(reference 6763A2F0-17)\n"
            "http://f.test/y.exe||10.0.0.6|18.12.2026 20:5|Failed\n");
}

TEST_F(BlockedLogTest, FileThatIsNotADayDocumentIsLeftAlone) {
  TimeSeamFreeze(LocalTime(2024, 1, 2, 3, 4));
  ASSERT_TRUE(FsCreateFolders((folder_ + "Dadadu/logs").c_str()));
  // 7 bytes are fewer than the 8 of the closing tag, so the size test alone already turns the file
  // down.
  ASSERT_TRUE(FsReplaceFile(DayFile("20240102").c_str(), "not xml", 7));
  BlockedLogStart(&log_, folder_.c_str(), 2);
  EXPECT_FALSE(AppendBlockedRequest(&log_, {"http://e.test/", "u", "10.0.0.5", "News"}));
  // The refused append must not have changed a single byte.
  EXPECT_EQ(StateEnvTest::Slurp(DayFile("20240102")), "not xml");
}

}  // namespace
