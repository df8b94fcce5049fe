// The process's one signal subscription: who gets SIGINT/SIGTERM, and when the default action
// applies instead. Signals are raised in this process, so the cases that end it run as death
// tests in a child.
#include "util/interrupts.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>

namespace veltrane::interrupts {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    Unroute(fd[1]);
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // The signal number written to the pipe, or 0 when nothing came.
  int Take() {
    pollfd p{fd[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return 0;
    std::uint64_t v = 0;
    if (::read(fd[0], &v, sizeof v) != sizeof v) return 0;
    return static_cast<int>(v);
  }
};

TEST(Interrupts, TheReceiverRoutedLastGetsTheSignal) {
  Pipe device, loop;
  Route({.fd = device.fd[1], .takesInterrupt = true, .takesTerminate = false});
  ::raise(SIGINT);
  EXPECT_EQ(device.Take(), SIGINT);

  Route({.fd = loop.fd[1]});
  ::raise(SIGINT);
  ::raise(SIGTERM);
  EXPECT_EQ(loop.Take(), SIGINT);
  EXPECT_EQ(loop.Take(), SIGTERM);
  Unroute(device.fd[1]);  // not the current one: nothing changes
  ::raise(SIGINT);
  EXPECT_EQ(loop.Take(), SIGINT);
  EXPECT_EQ(device.Take(), 0);
}

TEST(InterruptsDeathTest, ASignalNobodyTakesGetsItsDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe device;
        Route({.fd = device.fd[1], .takesInterrupt = true, .takesTerminate = false});
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        Pipe device;
        Route({.fd = device.fd[1]});
        Unroute(device.fd[1]);
        ::raise(SIGINT);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(InterruptsDeathTest, AfterTheFirstSignalAOnceReceiverLetsTheSecondEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe loop;
        Route({.fd = loop.fd[1], .once = true});
        ::raise(SIGTERM);
        if (loop.Take() != SIGTERM) ::_exit(3);
        ::raise(SIGINT);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace veltrane::interrupts
