#include "host/event_loops.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "host/connection.h"
#include "host/proxy_state.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(10);

// A socket pair whose first end is parked; every turn is reported through a promise.
struct Waiter : LoopClient {
  Waiter() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Waiter() override {
    close(fds[0]);
    close(fds[1]);
  }
  void Resume(bool expired) override {
    char c;
    read_result = recv(fds[0], &c, 1, MSG_DONTWAIT);
    if (inside) inside();
    turn.set_value(expired);
  }
  int fds[2];
  std::atomic<long> read_result{-1};
  std::function<void()> inside;  // what the turn does before it reports
  std::promise<bool> turn;
};

class EventLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StartEventLoops(&state_, 1, &error)) << error;
  }
  // The loops' threads outlive the test and read the state: it is never freed. They never
  // touch a waiter after its turn.
  ProxyState& state_ = *new ProxyState;
};

TEST_F(EventLoopsTest, AParkedWaitEndsWhenItsSocketIsReadableOrItsTimeOutPassed) {
  Waiter fed, silent;
  AddLoopClient(&state_, &fed);
  AddLoopClient(&state_, &silent);
  ASSERT_TRUE(ParkOn(&fed, fed.fds[0], true, 0));
  ASSERT_TRUE(ParkOn(&silent, silent.fds[0], true, 50));
  ASSERT_EQ(send(fed.fds[1], "x", 1, 0), 1);

  auto fed_turn = fed.turn.get_future();
  ASSERT_EQ(fed_turn.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(fed_turn.get());
  EXPECT_EQ(fed.read_result, 1);

  // The time-out shuts the socket for reading: the wait ends at its end.
  auto silent_turn = silent.turn.get_future();
  ASSERT_EQ(silent_turn.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(silent_turn.get());
  EXPECT_EQ(silent.read_result, 0);
  RemoveLoopClient(&state_, &fed);
  RemoveLoopClient(&state_, &silent);
}

TEST_F(EventLoopsTest, AClientThatHoldsItsTurnDoesNotHoldUpTheOthersOnItsLoop) {
  // One loop: the blocked turn keeps the loop's thread until the other client had its turn,
  // which only a thread given to the loop meanwhile can run.
  Waiter blocked, other;
  AddLoopClient(&state_, &blocked);
  AddLoopClient(&state_, &other);
  auto other_turn = other.turn.get_future().share();
  std::future_status seen = std::future_status::timeout;
  blocked.inside = [&] { seen = other_turn.wait_for(kLimit); };
  ASSERT_TRUE(ParkOn(&blocked, blocked.fds[0], true, 0));
  ASSERT_TRUE(ParkOn(&other, other.fds[0], true, 0));
  ASSERT_EQ(send(blocked.fds[1], "x", 1, 0), 1);
  auto blocked_turn = blocked.turn.get_future();
  // The blocked turn has begun (its recv took the byte) before the other client is fed.
  while (blocked.read_result != 1) usleep(1000);
  ASSERT_EQ(send(other.fds[1], "y", 1, 0), 1);

  ASSERT_EQ(blocked_turn.wait_for(kLimit * 2), std::future_status::ready);
  EXPECT_EQ(seen, std::future_status::ready) << "the other client waited for the blocked one";
  EXPECT_EQ(other.read_result, 1);
  RemoveLoopClient(&state_, &blocked);
  RemoveLoopClient(&state_, &other);
}

// A full proxy makes room with the connection that has done nothing longest: never-heard-from
// ones first, then those idle between requests; never one whose wait is for a server. Two loops,
// so the oldest is found across them.
TEST(EventLoopsEviction, TheOldestSilentWaitGoesFirstThenTheOldestKeepAliveOne) {
  ProxyState& state = *new ProxyState;  // read by the loops' threads for good
  std::string error;
  ASSERT_TRUE(StartEventLoops(&state, 2, &error)) << error;
  struct Case {
    const char* name;
    IdleWait wait;
    int evicted_as;  // its place among the evictions; 0: never evicted
  };
  const Case cases[] = {
      {"keep-alive, oldest of all", IdleWait::kKeepAlive, 3},
      {"silent, older", IdleWait::kSilent, 1},
      {"waits for its server", IdleWait::kNone, 0},
      {"keep-alive, younger", IdleWait::kKeepAlive, 4},
      {"silent, younger", IdleWait::kSilent, 2},
      {"silent, but its bytes came", IdleWait::kSilent, 0},
  };
  constexpr size_t kCount = sizeof cases / sizeof cases[0];
  Waiter waiters[kCount];
  std::future<bool> turns[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    AddLoopClient(&state, &waiters[i]);
    turns[i] = waiters[i].turn.get_future();
    ASSERT_TRUE(ParkOn(&waiters[i], waiters[i].fds[0], true, 0, cases[i].wait));
    usleep(2000);  // the waits begin in distinct milliseconds
  }
  ASSERT_EQ(send(waiters[kCount - 1].fds[1], "x", 1, 0), 1);
  ASSERT_EQ(turns[kCount - 1].wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(turns[kCount - 1].get());

  for (int place = 1; place <= 4; ++place) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      ASSERT_TRUE(EvictIdleClient(&state)) << "eviction " << place;
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (cases[i].evicted_as != place) continue;
      ASSERT_EQ(turns[i].wait_for(kLimit), std::future_status::ready) << cases[i].name;
      EXPECT_TRUE(turns[i].get()) << cases[i].name << ": ends as its time-out would";
      EXPECT_EQ(waiters[i].read_result, 0) << cases[i].name << ": its socket was shut for reading";
    }
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_FALSE(EvictIdleClient(&state)) << "only the wait for a server is left";
  }
  EXPECT_EQ(turns[2].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(send(waiters[2].fds[1], "x", 1, 0), 1);
  ASSERT_EQ(turns[2].wait_for(kLimit), std::future_status::ready);
  for (Waiter& w : waiters) RemoveLoopClient(&state, &w);
}

// A connection accepted while shutdown begins would otherwise wait parked until the grace time
// ran out: shutdown has already shut the idle sockets it knew of.
TEST_F(EventLoopsTest, AConnectionAcceptedAfterShutdownBeganIsNotParked) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  state_.stopping = true;
  sockaddr_storage peer{};
  peer.ss_family = AF_UNIX;
  EXPECT_FALSE(StartConnection(&state_, fds[0], peer));
  EXPECT_TRUE(state_.idle_clients.empty());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
