#include "hostnet/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>

namespace veltrane::hostnet {
namespace {

// No child of this process is left unwaited.
void ExpectNoChildren() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCommand, OutputStatusAndErrors) {
  RunResult ok = RunCommand(Command{"printf", {"%s|%s", "a b", "$HOME;`x`"}});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "a b|$HOME;`x`");  // arguments reach the program untouched

  RunResult failed = RunCommand(Command{"bash", {"-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(failed.err.text(), "exit status 3");
  EXPECT_EQ(failed.output, "out\n");  // standard error is not collected

  RunResult killed = RunCommand(Command{"bash", {"-c", "kill -TERM $$"}});
  EXPECT_EQ(killed.err.text(), "signal: Terminated");

  EXPECT_EQ(RunCommand(Command{"vt-no-such-program", {}}).err.text(),
            "exec vt-no-such-program: executable file not found in PATH");
  EXPECT_EQ(RunCommand(Command{"/nonexistent/x", {}}).err.text(),
            "exec /nonexistent/x: No such file or directory");
  EXPECT_EQ(RunCommand(Command{"echo", {std::string("a\0b", 3)}}).err.text(),
            "exec echo: argument contains a NUL byte");
  ExpectNoChildren();
}

TEST(RunCommand, OwnEnvironmentAndClosedInput) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "VT_ONE=1"};
  RunResult r = RunCommand(Command{"bash", {"-c", "env | sort; cat; echo end"}}, &env);
  EXPECT_FALSE(r.err);
  EXPECT_NE(r.output.find("VT_ONE=1\n"), std::string::npos);
  EXPECT_EQ(r.output.find("HOME="), std::string::npos);  // nothing of this process's own
  EXPECT_NE(r.output.find("end\n"), std::string::npos);  // standard input is at its end at once
}

TEST(RunCommand, SignalStateIsNotInherited) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  RunResult r = RunCommand(Command{"bash", {"-c", "kill -TERM $$; echo survived"}});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.err.text(), "signal: Terminated");
  EXPECT_EQ(r.output, "");
}

// A descriptor the daemon holds without close-on-exec (as a library's socket may be) never
// reaches a child: the child has standard input, output and error only.
TEST(RunCommand, ChildrenGetOnlyTheStandardDescriptors) {
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without SOCK_CLOEXEC
  ASSERT_GE(leaky, 0);
  int leakyFile = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leakyFile, 0);
  for (bool pipeline : {false, true}) {
    const Command list{"bash", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}};
    RunResult r = pipeline ? RunPipeline(Command{"echo", {}}, list) : RunCommand(list);
    EXPECT_FALSE(r.err) << r.err.text();
    // ls lists its own: 0 1 2 and the descriptor it reads the directory with (3).
    EXPECT_EQ(r.output, "0 1 2 3 ") << (pipeline ? "pipeline" : "command");
  }
  ::close(leaky);
  ::close(leakyFile);
  ExpectNoChildren();
}

// A script that leaves a process behind (holding its standard output) is done when the script
// itself ends: the daemon does not wait for what it left.
TEST(RunCommand, EndsWithTheScriptNotWithWhatItLeftBehind) {
  char dir[] = "/tmp/vt-leftXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pidFile = std::string(dir) + "/pid";
  RunResult r = RunCommand(Command{"bash", {"-c", "sleep 60 & echo $! >" + pidFile + "; echo started; exit 4"}});
  EXPECT_EQ(r.err.text(), "exit status 4");
  EXPECT_EQ(r.output, "started\n");
  FILE* f = std::fopen(pidFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int left = 0;
  ASSERT_EQ(std::fscanf(f, "%d", &left), 1);
  std::fclose(f);
  EXPECT_EQ(::kill(left, 0), 0) << "the process left behind still runs: the run did not wait for it";
  ::kill(left, SIGKILL);
  ::unlink(pidFile.c_str());
  ::rmdir(dir);
  ExpectNoChildren();
}

TEST(RunPipeline, FeedsSecondAndWaitsForBoth) {
  RunResult r = RunPipeline(Command{"printf", {"a 1\nb 2\na 3\n"}}, Command{"grep", {"-F", "-e", "a"}});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "a 1\na 3\n");

  RunResult none = RunPipeline(Command{"printf", {"b\n"}}, Command{"grep", {"-F", "-e", "a"}});
  EXPECT_EQ(none.err.text(), "exit status 1");

  // The consumer stops reading early: the producer must still end and be waited for.
  RunResult early = RunPipeline(Command{"yes", {}}, Command{"head", {"-n", "2"}});
  EXPECT_FALSE(early.err);
  EXPECT_EQ(early.output, "y\ny\n");

  // A consumer that cannot start still reaps the producer.
  RunResult missing = RunPipeline(Command{"yes", {}}, Command{"vt-no-such-program", {}});
  EXPECT_EQ(missing.err.text(), "exec vt-no-such-program: executable file not found in PATH");
  ExpectNoChildren();
}

TEST(Command, TextShowsResolvedPath) {
  EXPECT_EQ((Command{"/bin/echo", {"a", "b"}}).text(), "/bin/echo a b");
  EXPECT_EQ((Command{"vt-no-such-program", {"x"}}).text(), "vt-no-such-program x");
  const std::string bash = LookPath("bash");
  ASSERT_FALSE(bash.empty());
  EXPECT_EQ((Command{"bash", {"-c", "true"}}).text(), bash + " -c true");
}

}  // namespace
}  // namespace veltrane::hostnet
