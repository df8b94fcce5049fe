// The process's one signal subscription: who gets SIGINT/SIGTERM, and when the default action
// applies instead. Signals are raised in this process, so the cases that end it run as death
// tests in a child.
#include "util/interrupts.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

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

// The device's thread hands the signals over to a later receiver and closes its own descriptor
// while the main thread takes a SIGINT. A handler that read the old receiver a moment before
// must not write into whatever file gets that descriptor number next.
TEST(Interrupts, NoHandlerWritesToAReceiverClosedAfterUnroute) {
  int keeper = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(keeper, 0);
  Route({.fd = keeper, .takesInterrupt = true, .takesTerminate = false});
  // SIGINT is taken by one thread of its own, never by this one.
  sigset_t intr, old;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &intr, &old), 0);
  std::atomic<bool> done{false};
  std::thread taker([&] {
    ::pthread_sigmask(SIG_UNBLOCK, &intr, nullptr);
    while (!done.load()) std::this_thread::yield();
    ::pthread_sigmask(SIG_BLOCK, &intr, nullptr);
  });
  std::thread sender([&] {
    while (!done.load()) ::kill(::getpid(), SIGINT);
  });
  int stray = 0;
  for (int i = 0; i < 20000 && stray == 0; ++i) {
    int own = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(own, 0);
    Route({.fd = own, .takesInterrupt = true, .takesTerminate = false});
    Route({.fd = keeper, .takesInterrupt = true, .takesTerminate = false});
    Unroute(own);
    ::close(own);
    int next = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // takes the number just freed
    ASSERT_EQ(next, own);
    std::uint64_t v = 0;
    if (::read(next, &v, sizeof v) == sizeof v) stray = i + 1;
    ::close(next);
  }
  done = true;
  sender.join();
  taker.join();
  Unroute(keeper);
  ::close(keeper);
  // A SIGINT still pending for the process would now end it.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGINT)) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGINT, SIG_DFL);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(stray, 0) << "a signal was written into a file opened after Unroute (iteration " << stray << ")";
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
