// Log rotation: the file is renamed while tasks keep logging, then reopened. Every line must
// end up whole in exactly one of the two files, and the lines after the reopen in the new one.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace veltrane::logging {
namespace {

std::vector<std::string> LinesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every logger stays alive for the process and ReopenLogFiles() reopens all of them, so the
// loggers of earlier tests in this process must still find their directory: one directory
// serves the whole process, each test its own file in it, removed when the process ends.
const std::string& ProcessDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-logrot-XXXXXX").string();
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }();
  return dir;
}
struct RemoveProcessDir : ::testing::Environment {
  void TearDown() override { std::filesystem::remove_all(ProcessDir()); }
};
const auto* const kRemoveProcessDir = ::testing::AddGlobalTestEnvironment(new RemoveProcessDir);

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ProcessDir().empty());
    log_ = ProcessDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    saved_level_ = VeltraneLogLevel.load();
  }
  void TearDown() override {
    VeltraneLogLevel.store(saved_level_);
    SetLogger(nullptr);
  }
  std::string log_;
  int saved_level_ = kInfo;
};

TEST_F(LogRotation, NoLineIsLostOrSplitWhileTheFileIsRenamedAndReopened) {
  OpenLogFile(log_);
  LogSetLevel("debug");
  constexpr int kWriters = 4, kPerWriter = 2000;
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &written] {
      for (int i = 0; i < kPerWriter; ++i) {
        Debugf("writer %d line %d", w, i);
        written.fetch_add(1);
      }
    });
  }
  // Rotate in the middle of the stream, as logrotate would: rename, then signal the daemon.
  while (written.load() < kWriters * kPerWriter / 2) std::this_thread::yield();
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  EXPECT_TRUE(ReopenLogFiles());
  for (auto& t : writers) t.join();
  Infof("after the rotation");

  const std::vector<std::string> rotated = LinesOf(log_ + ".1"), current = LinesOf(log_);
  ASSERT_FALSE(current.empty()) << "nothing reached the new file";
  EXPECT_NE(current.back().find("INFO: after the rotation"), std::string::npos) << current.back();

  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} DEBUG: writer (\d) line (\d+)$)");
  std::set<std::pair<int, int>> seen;
  int last_in_rotated[kWriters], first_in_current[kWriters];
  std::fill(std::begin(last_in_rotated), std::end(last_in_rotated), -1);
  std::fill(std::begin(first_in_current), std::end(first_in_current), kPerWriter);
  for (const auto* file : {&rotated, &current}) {
    for (const std::string& l : *file) {
      std::smatch m;
      if (l.find("after the rotation") != std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(l, m, line)) << "not one whole line: " << l;
      const int w = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_TRUE(seen.insert({w, i}).second) << "written twice: " << l;
      if (file == &rotated) last_in_rotated[w] = std::max(last_in_rotated[w], i);
      else first_in_current[w] = std::min(first_in_current[w], i);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter)) << "lines were lost";
  // Each writer's lines switch files once: none goes back to the renamed file after the switch.
  for (int w = 0; w < kWriters; ++w) EXPECT_LT(last_in_rotated[w], first_in_current[w]) << "writer " << w;
}

TEST_F(LogRotation, AFileThatCannotBeReopenedKeepsTheOldOneAndSaysSo) {
  OpenLogFile(log_);
  // The file's place becomes a directory: the name can no longer be opened as a file.
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  ASSERT_EQ(::mkdir(log_.c_str(), 0700), 0);
  EXPECT_FALSE(ReopenLogFiles());
  Infof("still logging");
  std::ostringstream all;
  for (const std::string& l : LinesOf(log_ + ".1")) all << l << "\n";
  EXPECT_NE(all.str().find("ERROR: Unable to reopen the log file: open " + log_), std::string::npos) << all.str();
  EXPECT_NE(all.str().find("INFO: still logging"), std::string::npos) << all.str();
  ::rmdir(log_.c_str());  // later tests of this process reopen this logger too
}

TEST_F(LogRotation, ReopenKeepsTheLevel) {
  OpenLogFile(log_);
  LogSetLevel("error");
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  EXPECT_TRUE(ReopenLogFiles());
  Infof("below the level");
  Errorf("at the level");
  const std::vector<std::string> current = LinesOf(log_);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_NE(current[0].find("ERROR: at the level"), std::string::npos);
}

// At verbose level the log holds every user's flows: the daemon creates it readable by root
// and the log readers (adm) only, and takes the other users' rights from a file an earlier
// version left readable by all, also when the file is opened again after a rotation.
TEST(LogFileMode, ReadableByRootAndAdmOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
  struct group* adm = ::getgrnam("adm");
  const std::string fresh = ProcessDir() + "/mode-fresh.log", earlier = ProcessDir() + "/mode-earlier.log";
  {
    std::ofstream(earlier) << "old line\n";
    ::chmod(earlier.c_str(), 0644);
  }
  for (const std::string& path : {fresh, earlier}) {
    VeltraneLogger* l = veltraneLoggerNew(path, "");
    l->WriteLine("a line");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    if (adm) EXPECT_EQ(st.st_gid, adm->gr_gid) << path;
    // logrotate moves it away; a reopen creates the new file the same way.
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_FALSE(l->Reopen());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path << " reopened";
  }
}

}  // namespace
}  // namespace veltrane::logging
