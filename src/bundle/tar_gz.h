#pragma once
// A small .tar.gz writer for the debug bundle: POSIX ustar entries of regular files, held in
// memory, compressed with zlib in the gzip format.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace veltrane::bundle {

class TarGzWriter {
 public:
  // mtime: seconds since the epoch stamped on every entry.
  explicit TarGzWriter(std::int64_t mtime) : mtime_(mtime) {}

  // Adds a regular file, mode 0600. name: a relative path of at most 100 bytes without ".."
  // parts; anything else is refused.
  Error Add(std::string_view name, std::string_view content);
  // The archive (two zero blocks end it) compressed with gzip.
  Error Finish(std::string* out) const;

 private:
  std::int64_t mtime_;
  std::string tar_;
};

}  // namespace veltrane::bundle
