#pragma once
// A stand-in `ufw` first on PATH for the life of a test. Call n is appended to "calls" (after
// running the fixture's extra shell line, with $d the directory and $n the call's number);
// "status" prints the status file; the calls whose numbers are in the file fail_at end with
// status 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "hostnet/ufw.h"
#include "support/temp_dir.h"

namespace veltrane::hostnet {

class FakeUfwOnPath : public ::testing::Test {
 protected:
  FakeUfwOnPath(std::string status, std::string extraLine = "")
      : status_(std::move(status)), extraLine_(std::move(extraLine)) {}

  void SetUp() override {
    ResetUfwDisabled();
    dir_.write("ufw",
               "#!/bin/bash\n"
               "d='" + dir_.path() + "'\n"
               "echo \"$*\" >> \"$d/calls\"\n"
               "n=$(wc -l < \"$d/calls\")\n" +
                   extraLine_ +
                   "if [ \"$1\" = status ]; then cat \"$d/status\"; exit 0; fi\n"
                   "for f in $(cat \"$d/fail_at\" 2>/dev/null); do [ \"$n\" = \"$f\" ] && exit 1; done\n"
                   "exit 0\n",
               true);
    dir_.write("status", status_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ResetUfwDisabled();
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(dir_.read("calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testing_support::TempDir dir_;

 private:
  const std::string status_;
  const std::string extraLine_;
  std::string old_path_;
};

}  // namespace veltrane::hostnet
