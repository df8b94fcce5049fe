// The daemon's command line: only the first argument counts.
#include <gtest/gtest.h>

#include "daemon/entry.h"

namespace veltrane::daemon {
namespace {

TEST(CommandLine, OnlyTheFirstArgumentCounts) {
  struct Case {
    std::vector<const char*> args;
    bool version;
    const char* config;  // nullptr: none
  } cases[] = {
      {{"veltraned"}, false, nullptr},
      {{"veltraned", "-v"}, true, nullptr},
      {{"veltraned", "--version", "-c", "x"}, true, nullptr},
      {{"veltraned", "-c"}, false, nullptr},
      {{"veltraned", "-c", "a.json", "-v"}, false, "a.json"},
      {{"veltraned", "--config", "b.json"}, false, "b.json"},
      {{"veltraned", "-x", "-c", "a.json"}, false, nullptr},
      {{"veltraned", "-V"}, false, nullptr},
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(static_cast<int>(c.args.size()), c.args.data());
    std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(cl.PrintVersion, c.version) << what;
    EXPECT_EQ(cl.ConfigFile.has_value(), c.config != nullptr) << what;
    if (c.config && cl.ConfigFile) {
      EXPECT_EQ(*cl.ConfigFile, c.config);
    }
  }
}

}  // namespace
}  // namespace veltrane::daemon
