/*
 * Builds a tar archive in a string and compresses it in one go. Add appends a 512-byte header, the
 * content and zero padding, so tar_ stays a whole number of blocks; a refused name leaves it as it
 * was. Finish works on a copy, so entries may still be added afterwards and Finish called again.
 */
#include "bundle/tar_gz.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace veltrane::bundle {
namespace {

constexpr std::size_t kBlock = 512;

// An octal number in a field of width bytes: digits, then a NUL.
void PutOctal(char* field, std::size_t width, std::uint64_t v) {
  // snprintf counts the NUL in width: with width 8, 0600 becomes "0000600" and the NUL.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(v));
}

bool SafeName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '/') return false;
  std::size_t start = 0;
  // The <= lets the loop see the empty part after a trailing '/', so "a/" is refused like "a//b".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return name.find('\0') == std::string_view::npos;
}

}  // namespace

Error TarGzWriter::Add(std::string_view name, std::string_view content) {
  if (!SafeName(name)) return MakeError("tar: unusable entry name %q", std::string(name));
  char h[kBlock] = {};
  std::memcpy(h, name.data(), name.size());
  PutOctal(h + 100, 8, 0600);
  PutOctal(h + 108, 8, 0);  // uid
  PutOctal(h + 116, 8, 0);  // gid
  PutOctal(h + 124, 12, content.size());
  PutOctal(h + 136, 12, static_cast<std::uint64_t>(mtime_));
  h[156] = '0';  // regular file
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  // The checksum is taken with its own field as blanks.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // 512 bytes of at most 255 add up to 130560, octal 377000, so six digits are enough; the NUL
  // lands at 154.
  std::snprintf(h + 148, 7, "%06o", sum);
  h[155] = ' ';
  tar_.append(h, kBlock);
  tar_.append(content);
  // 700 bytes of content get 324 zeros; the outer % turns 512 into 0 when the content already
  // fills its blocks.
  tar_.append((kBlock - content.size() % kBlock) % kBlock, '\0');
  return Error();
}

Error TarGzWriter::Finish(std::string* out) const {
  std::string tar = tar_;
  tar.append(2 * kBlock, '\0');
  z_stream z{};
  // 15 + 16: the largest window, wrapped as gzip rather than zlib.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return MakeError("gzip: cannot start the compressor");
  // The single deflate call below has to finish the stream, so the output starts at zlib's upper
  // bound and is cut to the real length at the end.
  out->resize(deflateBound(&z, tar.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int r = deflate(&z, Z_FINISH);
  std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (r != Z_STREAM_END) return MakeError("gzip: compression did not finish");
  out->resize(produced);
  return Error();
}

}  // namespace veltrane::bundle
