/*
 * Checks how the filter, the service and a worker meet in the one shared channel section,
 * whichever of them comes first. Some tests start channel_peer as a child process and talk to it
 * over two pipes; others call the open functions directly in this process. Both ways reach the
 * same named objects, so what is written through one mapping is checked through another. A peer's
 * first line also orders the steps: once it is read, the peer has opened its channel and the test
 * may go on. Scoped wrappers release channels and descriptors even when an ASSERT leaves a test
 * early.
 */
#include "common/channel_sequences.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/access_control.h"
#include "common/test_env.h"
#include "platform/base/text.h"

namespace {

// One of the other programs, played by channel_peer in a process of its own.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps one peer from inheriting the pipe ends of another. A stray copy of
    // toPeer_ in a second peer would hold the first one's input open after Finish closed it.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The copies made by dup2 lose the close-on-exec flag, so descriptors 0 and 1 outlive execv
      // while the original pipe ends are closed by it.
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::string program = std::string(VENDREL_BIN_DIR) + "/channel_peer";
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
      // the test process, and Finish then reports 127.
      _exit(127);
    }
    // The parent drops the peer's ends. With out[1] still open here, Line would get no end of file
    // from a dead peer and would wait out its timeout.
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
  }
  // Finish sets pid_ to -1, so a peer the test has already finished is not waited for twice.
  ~Peer() {
    if (pid_ > 0) Finish();
  }
  // The next line the peer prints (waits up to a minute, which no healthy peer needs).
  std::string Line() {
    std::string line;
    char c;
    // Reading single bytes leaves whatever follows the newline in the pipe for the next call. The
    // minute is counted anew for each byte, and end of file returns the text so far, which may be
    // empty.
    while (true) {
      pollfd p{fromPeer_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return line + "<no answer>";
      if (read(fromPeer_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  std::string Ask() {
    EXPECT_EQ(write(toPeer_, "state\n", 6), 6);
    return Line();
  }
  // Ends the peer's input and returns its exit code.
  int Finish() {
    // The input is closed before the wait: a peer still reading its input would otherwise never
    // end, and waitpid would block for good.
    if (toPeer_ >= 0) close(toPeer_);
    toPeer_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(fromPeer_);
    // A peer killed by a signal has no exit code and gives -1, which matches none of the expected
    // codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
};

// Collects log lines for comparison. The log member holds this object's address, so a Lines must
// stay where it was built; a copy would still log into the first one.
struct Lines {
  std::vector<std::string> all;
  ChannelLog log{[](void* ctx, int, const char* text) {
                   static_cast<Lines*>(ctx)->all.push_back(text);
                 },
                 this, true};
  bool Has(const std::string& text) const {
    for (const auto& l : all)
      if (l == text) return true;
    return false;
  }
  bool HasPrefix(const std::string& text) const {
    for (const auto& l : all)
      if (l.rfind(text, 0) == 0) return true;
    return false;
  }
};

// The sequences' results, released at the end of the scope.
struct Filter : FilterChannel {
  // Runs after a failed open too, where the view can be null while the slot objects exist.
  ~Filter() { CloseFilterChannel(this); }
};
struct Service : ServiceChannel {
  ~Service() { CloseServiceChannel(this); }
};
// The tests declare it before their Service, so the descriptor is freed after the channel is
// closed.
struct ServiceDescriptor : SECURITY_ATTRIBUTES {
  ~ServiceDescriptor() { LocalFree(lpSecurityDescriptor); }
};

class ChannelSequenceTest : public CommonEnvTest {
 protected:
  void SetUp() override {
    CommonEnvTest::SetUp();
    config_ = root_ + "/VedraCfg.txt";
    std::ofstream(config_) << "";
  }
  std::string config_;
};

const std::string kCancelled = "Required action has been cancelled due to restart. Please try again.";

TEST_F(ChannelSequenceTest, WorkerWithoutSectionExitsWithThreeAndCreatesNothing) {
  Peer worker({"worker"});
  EXPECT_EQ(worker.Finish(), WORKER_EXIT_NO_CHANNEL);
  EXPECT_EQ(OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, CHANNEL_SECTION_NAME), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A section of that name too small for the layout: nobody maps past its end.
TEST_F(ChannelSequenceTest, SectionTooSmallForTheLayout) {
  // 4096 bytes against the 77276 of the layout. The handle stays open until the end of the test,
  // so the worker, the service and the filter all find this section.
  HANDLE foreign = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, CHANNEL_SECTION_NAME);
  ASSERT_NE(foreign, nullptr);

  Peer worker({"worker"});
  EXPECT_EQ(worker.Finish(), WORKER_EXIT_NO_VIEW);

  ServiceDescriptor sa;
  char reason[CHANNEL_REASON_WIDTH];
  ASSERT_TRUE(BuildServiceDescriptor(&sa, reason));
  Service service;
  EXPECT_FALSE(OpenServiceChannel(&service, &sa, "/opt/vendrel", nullptr,
                                  [](void*, int, HANDLE) { return true; }, nullptr, reason));
  EXPECT_STREQ(reason, "ACCESS DENIED. Check Security credentials of this service");

  // The filter goes on without a channel, but still has its slot objects.
  Lines lines;
  Filter filter;
  EXPECT_FALSE(OpenFilterChannel(&filter, {config_.c_str(), true, true}, &lines.log));
  EXPECT_EQ(filter.view, nullptr);
  EXPECT_TRUE(lines.Has("Failed to open  MMF Communication channel with worker service: denied\r\n"));
  EXPECT_NE(filter.scanMutexes[6], nullptr);
  CloseHandle(foreign);
}

TEST_F(ChannelSequenceTest, ServiceFirstThenFilterThenWorker) {
  Peer service({"service", "/opt/vendrel"});
  // Waiting for this line makes the service the creator. Size records who created the section:
  // 77276 for the service, 76252 for the filter.
  EXPECT_EQ(service.Line(), "created=1 size=77276 command=0 unsafe=0 text=");

  Lines lines;
  Filter filter;
  ASSERT_TRUE(OpenFilterChannel(&filter, {config_.c_str(), false, false}, &lines.log));
  EXPECT_FALSE(filter.created);
  EXPECT_EQ(filter.view->Size, 77276u);
  EXPECT_STREQ(filter.view->ProductFolder, "/opt/vendrel");
  EXPECT_TRUE(lines.HasPrefix("Mapped existing MMF communication channel for worker service pMMF:"));
  EXPECT_FALSE(lines.HasPrefix("Created MMF"));
  for (int slot = 0; slot < RATING_SLOTS; ++slot) {
    EXPECT_NE(filter.ratingEvents[slot], nullptr) << slot;
    EXPECT_NE(filter.ratingMutexes[slot], nullptr) << slot;
  }
  for (int slot = 0; slot < SCAN_SLOTS; ++slot) EXPECT_NE(filter.scanMutexes[slot], nullptr);
  EXPECT_NE(filter.scanEventSa.lpSecurityDescriptor, nullptr);

  // What one program writes, the others see.
  CopyText(filter.view->Command.CommandText, "site.invalid Adult");
  // The text is complete before the state is published, so a peer that loads state 1 also sees the
  // whole text.
  ChannelStore(filter.view->Command.CommandState, EXCHANGE_POSTED);
  EXPECT_EQ(service.Ask(), "created=1 size=77276 command=1 unsafe=0 text=site.invalid Adult");

  Peer worker({"worker"});
  EXPECT_EQ(worker.Line(), "size=77276");
  EXPECT_EQ(worker.Finish(), 0);
  EXPECT_EQ(service.Finish(), 0);
}

TEST_F(ChannelSequenceTest, FilterFirstThenServiceRestartRules) {
  Lines lines;
  Filter filter;
  ASSERT_TRUE(OpenFilterChannel(&filter, {config_.c_str(), false, false}, &lines.log));
  ASSERT_TRUE(filter.created);
  ControlChannel* ch = filter.view;
  EXPECT_EQ(ch->Size, 76252u);
  // The log shows the address cut to an int, so the expected text narrows the pointer in the same
  // way.
  EXPECT_TRUE(lines.Has("Created MMF communication channel for worker service pMMF:" +
                        std::to_string(static_cast<int>(reinterpret_cast<intptr_t>(ch))) +
                        " Size:76252 77276\r\n"));
  // The filter's own descriptor has no Network Service entry...
  std::unique_ptr<char, decltype(&free)> before(DescribeObjectDacl(CHANNEL_SECTION_NAME), free);
  EXPECT_EQ(std::string(before.get()).find(NETWORK_SERVICE_ACE), std::string::npos) << before.get();

  // ...a command and an unsafe-sites request are in progress when the service starts.
  CopyText(ch->Command.CommandText, "mail text");
  ChannelStore(ch->Command.CommandState, EXCHANGE_TAKEN);
  ChannelStore(ch->UnsafeDbUpdateState, EXCHANGE_TAKEN);
  Peer service({"service", "/opt/vendrel"});
  // The two exchanges recover differently. The taken command (2) ends as done (3) with the
  // cancellation text for whoever waits on it, while the taken unsafe-sites request goes back to
  // posted (1) to be picked up again. Size stays 76252 because the section already existed.
  EXPECT_EQ(service.Line(), "created=0 size=76252 command=3 unsafe=1 text=" + kCancelled);
  EXPECT_EQ(ch->Command.CommandState, EXCHANGE_DONE);
  EXPECT_EQ(std::string(ch->Command.CommandText), kCancelled);
  EXPECT_EQ(ch->UnsafeDbUpdateState, EXCHANGE_POSTED);
  // ...and the service gave it the Network Service entry.
  std::unique_ptr<char, decltype(&free)> after(DescribeObjectDacl(CHANNEL_SECTION_NAME), free);
  EXPECT_NE(std::string(after.get()).find(NETWORK_SERVICE_ACE), std::string::npos) << after.get();

  // A filter restart turns the done command back to idle.
  Peer restarted({"filter", config_});
  EXPECT_EQ(restarted.Line(), "created=0 size=76252 command=0 unsafe=1 text=" + kCancelled);
  EXPECT_EQ(ch->Command.CommandState, EXCHANGE_IDLE);
  EXPECT_EQ(restarted.Finish(), 0);
  EXPECT_EQ(service.Finish(), 0);
}

// What each restart does to the two exchanges, case by case (in one process: the objects
// are the same whoever opens them).
TEST_F(ChannelSequenceTest, RestartRulesTable) {
  // Row {2, 2, 3, 1, true, 0}: both exchanges are taken, the service start makes them 3 and 1 and
  // replaces the text, and the filter restart then takes the command from 3 to 0 and leaves the
  // unsafe state at 1.
  struct Case {
    int command, unsafe;                       // before the restart
    int commandAfterService, unsafeAfterService;
    bool cancelled;
    int commandAfterFilter;                    // after a filter restart that follows
  } cases[] = {
      {0, 0, 0, 0, false, 0},
      {1, 1, 3, 1, true, 0},
      {2, 2, 3, 1, true, 0},
      {3, 3, 3, 3, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Each row gets a namespace of its own, so it does not meet the objects of the row before.
    NewNamespace();
    Filter filter;
    ASSERT_TRUE(OpenFilterChannel(&filter, {config_.c_str(), false, false}, nullptr));
    ControlChannel* ch = filter.view;
    CopyText(ch->Command.CommandText, "before");
    ch->Command.CommandState = c.command;
    ch->UnsafeDbUpdateState = c.unsafe;

    ServiceDescriptor sa;
    char reason[CHANNEL_REASON_WIDTH];
    ASSERT_TRUE(BuildServiceDescriptor(&sa, reason)) << reason;
    Service service;
    ASSERT_TRUE(OpenServiceChannel(&service, &sa, "/opt/vendrel", nullptr,
                                   [](void*, int, HANDLE) { return true; }, nullptr, reason))
        << reason;
    EXPECT_FALSE(service.created);
    EXPECT_EQ(ch->Command.CommandState, c.commandAfterService);
    EXPECT_EQ(ch->UnsafeDbUpdateState, c.unsafeAfterService);
    EXPECT_EQ(std::string(ch->Command.CommandText), c.cancelled ? kCancelled : "before");

    // Opened while the first filter is still mapped; ch belongs to that first mapping and shows
    // what the second open changed.
    Filter again;
    ASSERT_TRUE(OpenFilterChannel(&again, {config_.c_str(), false, false}, nullptr));
    EXPECT_EQ(ch->Command.CommandState, c.commandAfterFilter);
    EXPECT_EQ(ch->UnsafeDbUpdateState, c.unsafeAfterService);
  }
}

TEST_F(ChannelSequenceTest, ServiceStopsWhenARatingThreadCannotStart) {
  ServiceDescriptor sa;
  char reason[CHANNEL_REASON_WIDTH];
  ASSERT_TRUE(BuildServiceDescriptor(&sa, reason));
  int started = 0;
  Service service;
  Lines lines;
  // The callback stands in for starting a thread. It accepts slots 0 to 3 and refuses slot 4, so
  // it is called five times and slots 5 to 11 are not tried.
  EXPECT_FALSE(OpenServiceChannel(&service, &sa, "/opt/vendrel", &lines.log,
                                  [](void* ctx, int slot, HANDLE) {
                                    ++*static_cast<int*>(ctx);
                                    return slot < 4;
                                  },
                                  &started, reason));
  EXPECT_STREQ(reason, "Failed to create new resource. Check memory usage and disk space");
  EXPECT_EQ(started, 5);
  EXPECT_TRUE(lines.HasPrefix("Failed to created SiteJudge script thread:"));
  // The failed open leaves the view mapped and Size already written; closing it is still up to the
  // wrapper.
  EXPECT_EQ(service.view->Size, 77276u);
}

// The filter copies update periods, mail settings and the auto-update switches in.
TEST_F(ChannelSequenceTest, FilterCopiesItsSettings) {
  std::ofstream(config_) << "[AvSCANNER]\nUpdateEvery=-5\n[AvKSCANNER]\nUpdateEvery=6\n"
                            "[Notifications]\nAdminEmailAddress=admin@site.invalid\n"
                            "MailFromAddress=vendrel@site.invalid\nSMTPServer=mail.invalid\n"
                            "SendNotificationWhenUpdateFails=0\nSendNotificationWhenUpdated=3\n"
                            "SMTPPort=2525\n";
  Filter filter;
  // The two flags arrive in BdAutoUpdate and KavAutoUpdate, in that order.
  ASSERT_TRUE(OpenFilterChannel(&filter, {config_.c_str(), false, true}, nullptr));
  ControlChannel* ch = filter.view;
  EXPECT_EQ(ch->BdUpdateHours, 0u) << "a negative period gives 0";
  EXPECT_EQ(ch->KavUpdateHours, 6u);
  EXPECT_STREQ(ch->MailTo, "admin@site.invalid");
  EXPECT_STREQ(ch->MailFrom, "vendrel@site.invalid");
  EXPECT_STREQ(ch->MailServer, "mail.invalid");
  EXPECT_EQ(ch->MailOnUpdateFailure, 0);
  // The file says 3, but the field holds a plain switch, so it becomes 1.
  EXPECT_EQ(ch->MailOnDatabaseUpdated, 1);
  EXPECT_EQ(ch->MailPort, 2525u);
  EXPECT_EQ(ch->BdAutoUpdate, 0);
  EXPECT_EQ(ch->KavAutoUpdate, 1);

  // A restart with the keys gone: defaults, while the port and the switches keep their values.
  std::ofstream(config_) << "[Notifications]\nAdminEmailAddress=" << std::string(300, 'a') << "\n";
  ch->Reserved3 = 7;
  // The first filter keeps the section alive, so this open works on existing memory. That is why
  // port 2525 and the Kav switch survive, although the file has no port now and both flags are
  // false.
  Filter again;
  ASSERT_TRUE(OpenFilterChannel(&again, {config_.c_str(), false, false}, nullptr));
  EXPECT_EQ(ch->BdUpdateHours, 24u);
  EXPECT_EQ(ch->KavUpdateHours, 24u);
  // MailTo has room for 512 bytes, but a value read from the file is cut at 254 characters.
  EXPECT_EQ(std::string(ch->MailTo), std::string(254, 'a'));
  EXPECT_STREQ(ch->MailServer, "");
  EXPECT_EQ(ch->MailOnUpdateFailure, 1);
  EXPECT_EQ(ch->MailOnDatabaseUpdated, 0);
  EXPECT_EQ(ch->MailPort, 2525u);
  EXPECT_EQ(ch->KavAutoUpdate, 1);
  EXPECT_EQ(ch->Reserved3, 0);
}

}  // namespace
