#pragma once
// A temporary directory removed with everything in it when the test ends.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

namespace veltrane::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes (replaces) a file in the directory and returns its path.
  std::string write(const std::string& name, const std::string& text,
                    bool executable = false) const {
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
    if (executable) ::chmod(file(name).c_str(), 0755);
    return file(name);
  }
  // A file of the directory; empty when it cannot be read.
  std::string read(const std::string& name) const { return ReadFile(file(name)); }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace veltrane::testing_support
