/*
 * Checks what the logging calls write, at which levels, and what they hand to the notification
 * channel, as well as the fatal exits and the creation of a log file. The fixture makes a logger
 * on a temporary file the current one, so that free functions such as Infof write to it and
 * Lines() reads the result back. The level, the current logger and the notification channel are
 * shared by the whole process, so a test that changes them has to put them back or stop them. The
 * fatal paths run in gtest's child processes and leave that state alone here.
 */
#include "logging/logger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "util/error.h"

namespace veltrane::logging {
namespace {

using namespace std::chrono_literals;

// A logger on a temporary file, made current for the test; restores the level afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    logger_ = new VeltraneLogger(file_);  // loggers live for the process, as in the daemon
    SetLogger(logger_);
    saved_level_ = VeltraneLogLevel.load();
  }
  void TearDown() override {
    VeltraneLogLevel.store(saved_level_);
    SetLogger(nullptr);
  }
  // Returns all that was logged since SetUp, so callers compare the count before and after a call
  // to find the new lines.
  std::vector<std::string> Lines() {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    // A line over 4095 bytes would come back as several entries, which the tests that expect
    // exactly one new line would report.
    char buf[4096];
    while (std::fgets(buf, sizeof buf, file_)) out.emplace_back(buf);
    // Goes back to the end, so that what is logged next follows the lines just read instead of
    // depending on where the reading stopped.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  std::FILE* file_ = nullptr;
  VeltraneLogger* logger_ = nullptr;
  // Used as it stands if SetUp stops at its assertion before saving the level: gtest still runs
  // TearDown, which stores this value.
  int saved_level_ = kInfo;
};

// Matches 27 characters: 10 for the date, a blank, 8 for the time, a point, 6 digits and a blank.
// The tests cut the stamp off with substr(27).
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");

// A line ends in one newline whether or not the format brings its own: "e %d\n" and "n %s" both
// give a single line. Verbosef is the one call here that puts no level word before its text.
TEST_F(LoggerTest, LineFormatPerCall) {
  VeltraneLogLevel.store(kVerbose);
  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[] { Errorf("e %d\n", 1); }, "ERROR: e 1\n"},
      {[] { Notifyf("n %s", "x"); }, "NOTIFY: n x\n"},
      {[] { Infof("i %v", std::vector<int>{1, 2}); }, "INFO: i [1 2]\n"},
      {[] { Debugf("d %t", true); }, "DEBUG: d true\n"},
      {[] { Verbosef("v %02d", 3); }, "v 03\n"},
  };
  for (const auto& c : cases) {
    auto before = Lines().size();
    c.call();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), before + 1) << c.text;
    const std::string& line = lines.back();
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    EXPECT_EQ(line.substr(27), c.text);
  }
}

TEST_F(LoggerTest, LevelsDecideWhatIsWritten) {
  // Which of error, notify, info, debug, verbose appear at each level.
  struct Case {
    int level;
    std::string expect;
  } cases[] = {{0, ""}, {1, "E"}, {2, "EN"}, {3, "ENI"}, {4, "ENI"}, {5, "ENID"}, {6, "ENID"}, {7, "ENIDV"}};
  for (const auto& c : cases) {
    VeltraneLogLevel.store(c.level);
    auto before = Lines().size();
    Errorf("E");
    Notifyf("N");
    Infof("I");
    Debugf("D");
    Verbosef("V");
    auto lines = Lines();
    std::string got;
    // Takes the character before the newline, which is the one-letter message: "INFO: I\n" adds
    // "I". A line without a newline adds "?" and so fails the comparison.
    for (auto i = before; i < lines.size(); ++i) got += lines[i].back() == '\n' ? lines[i][lines[i].size() - 2] : '?';
    EXPECT_EQ(got, c.expect) << "level " << c.level;
  }
}

TEST(LogLevelNames, ExactLowerCaseNamesOnly) {
  int saved = VeltraneLogLevel.load();
  struct Case {
    const char* name;
    int level;  // -1: not a level name
  } cases[] = {{"fatal", 0}, {"error", 1}, {"notify", 2}, {"info", 3},  {"debug", 5},
               {"verbose", 7}, {"INFO", -1}, {"Debug", -1}, {"", -1}, {"trace", -1}, {"info ", -1}};
  for (const auto& c : cases) {
    // Starts from 4, a level without a name, so a refused name that changed the level to one of
    // the named ones would show.
    VeltraneLogLevel.store(4);
    bool ok = LogSetLevel(c.name);
    EXPECT_EQ(ok, c.level >= 0) << c.name;
    EXPECT_EQ(VeltraneLogLevel.load(), c.level >= 0 ? c.level : 4) << c.name;
    if (c.level >= 0) {
      EXPECT_EQ(LevelName(c.level), c.name);
    }
  }
  EXPECT_EQ(LevelName(4), "");
  VeltraneLogLevel.store(saved);
}

// Counts how often its text form is asked for.
struct Costly {
  static inline int calls = 0;
  std::string text() const {
    ++calls;
    return "costly";
  }
};

// The final Infof is the control: it shows that %v does ask for the text, exactly once, so the
// zero before it means the formatting was skipped.
TEST_F(LoggerTest, CallAboveTheLevelFormatsNothing) {
  VeltraneLogLevel.store(kInfo);
  Costly::calls = 0;
  Debugf("%v", Costly{});
  Verbosef("%v", Costly{});
  EXPECT_EQ(Costly::calls, 0);
  EXPECT_TRUE(Lines().empty());
  Infof("%v", Costly{});
  EXPECT_EQ(Costly::calls, 1);
}

TEST_F(LoggerTest, ErrorAndNotifyTextsAreHandedOverOnceStarted) {
  VeltraneLogLevel.store(kInfo);
  // Puts the channel in the stopped state first, whatever ran earlier in this process.
  StopLogNotify();
  Errorf("before start\n");  // no consumer yet: must not block
  EXPECT_FALSE(LogNotifyChannel().try_recv().has_value());

  StartLogNotify();
  std::vector<std::string> got;
  // The receiver needs its own thread, because once the hand-over is started Errorf does not
  // return until its text is taken.
  std::jthread consumer([&] {
    for (int i = 0; i < 2; ++i) {
      if (auto v = LogNotifyChannel().recv_for(10s)) got.push_back(*v);
    }
  });
  Errorf("disk %s\n", "full");
  Infof("not handed over");
  Notifyf("peer %d up", 4);
  // Joined before got is read, so the two threads never use it at the same time.
  consumer.join();
  StopLogNotify();
  EXPECT_EQ(got, (std::vector<std::string>{"ERROR: disk full\n", "NOTIFY: peer 4 up"}));
}

TEST_F(LoggerTest, ErrorWaitsForTheNotificationTask) {
  StartLogNotify();
  std::atomic<bool> returned{false};
  std::jthread logger([&] {
    Errorf("waits");
    returned = true;
  });
  // Gives Errorf time to return if it did not wait. A thread that starts late can only let the
  // next check pass, not make it fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  // Taking the text is what releases Errorf; the join below relies on it.
  EXPECT_EQ(LogNotifyChannel().recv_for(10s), "ERROR: waits");
  logger.join();
  StopLogNotify();
}

// Control characters inside a value are written as escapes, while the format's own newline still
// ends the line; a backslash and "é" pass unchanged. A value is cut after 1024 bytes with a note
// of the rest: of 6291456 bytes, 6290432 are reported as left out.
TEST_F(LoggerTest, ValuesFromOutsideCannotForgeLinesOrFloodTheLog) {
  VeltraneLogLevel.store(kVerbose);
  const std::string huge(6 * 1024 * 1024, 'a');
  struct Case {
    std::function<void()> call;
    std::string text;  // the whole line after date and time
  } cases[] = {
      {[] { Infof("PeerInfo for %s\n", "evil3\nVT_OP=HACK"); }, "INFO: PeerInfo for evil3\\nVT_OP=HACK\n"},
      {[] { Errorf("%s: %v", "a\r\tb", MakeError("bad\nthing\x1b[2J")); },
       "ERROR: a\\r\\tb: bad\\nthing\\x1b[2J\n"},
      {[] { Verbosef("[%s]", std::string("nul\0byte", 8)); }, "[nul\\x00byte]\n"},
      {[] { Debugf("%s %d", "path\\dir é", 7); }, "DEBUG: path\\dir é 7\n"},
      {[&] { Infof("name %s end\n", huge); },
       "INFO: name " + std::string(1024, 'a') + "...[" + std::to_string(huge.size() - 1024) + " more bytes] end\n"},
  };
  for (const auto& c : cases) {
    const auto before = Lines().size();
    c.call();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), before + 1) << c.text;
    EXPECT_EQ(lines.back().substr(27), c.text);
  }

  // The text handed to the notification task is the escaped one too.
  StartLogNotify();
  // Stays empty if nothing arrives within 10 s, and the comparison below then fails instead of the
  // test hanging.
  std::optional<std::string> handed;
  std::jthread consumer([&] { handed = LogNotifyChannel().recv_for(10s); });
  Notifyf("%s Logged In\n", "node\nERROR: forged");
  consumer.join();
  StopLogNotify();
  EXPECT_EQ(handed, "NOTIFY: node\\nERROR: forged Logged In\n");
}

// The loggers write to stderr because EXPECT_EXIT matches its pattern against what the child
// process prints there. Level 0 in the first case shows that Fatalf still writes when Errorf would
// not.
TEST(LoggerDeath, FatalCallsExitWithStatusOne) {
  auto fatalf = [] {
    SetLogger(new VeltraneLogger(stderr));
    VeltraneLogLevel.store(0);
    Fatalf("broken %d\n", 7);
  };
  EXPECT_EXIT(fatalf(), ::testing::ExitedWithCode(1), "[0-9]{2}\\.[0-9]{6} FATAL: broken 7");
  // The numbers 1 and 2 are neighbours and give "1 2", while "x" joins both sides as "2x3". The
  // error counts as a text here, hence "line1".
  auto fatal = [] {
    SetLogger(new VeltraneLogger(stderr));
    Fatal("Error during Unmarshal(): ", MakeError("bad\nline"), 1, 2, "x", 3);
  };
  // No level word; a blank only between two neighbours that are not texts.
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "[0-9]{6} Error during Unmarshal\\(\\): bad\\\\nline1 2x3\n");
}

// The missing directory makes the open fail even for root. The pattern wants the message right
// after the seconds, so this stamp has no microseconds.
TEST(LoggerDeath, UnopenableLogFileIsFatal) {
  EXPECT_EXIT(veltraneLoggerNew("", "/nonexistent-dir/x.log"), ::testing::ExitedWithCode(1),
              "[0-9]{2}:[0-9]{2}:[0-9]{2} Unable to open /nonexistent-dir/x.log for logging");
}

// The second logger has no path, which shows as an empty file= and opt=1. The pattern must match
// the whole captured text, so any further output on stderr fails the test.
TEST(PlainLogger, AnnouncesNewLoggersOnStandardError) {
  char dir[] = "/tmp/vt-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/a.log";
  ::testing::internal::CaptureStderr();
  VeltraneLogger* l = veltraneLoggerNew("", path);
  VeltraneLogger* out = veltraneLoggerNew("", "");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(l, nullptr);
  ASSERT_NE(out, nullptr);
  std::regex want("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Log: level=\\d file=" + path +
                  " opt=0\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Log: level=\\d file= opt=1\n$");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  // The file is created with mode 0640 (readable by root and adm only) and appended to.
  l->WriteLine("one");
  l->WriteLine("two\n");
  // Read while the logger is still alive, so both lines must have reached the file without waiting
  // for it to be closed.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(std::regex_match(ss.str(), std::regex(R"(\S+ \S+ one\n\S+ \S+ two\n)"))) << ss.str();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace veltrane::logging
