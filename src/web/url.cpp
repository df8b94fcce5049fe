/*
 * Splits and decodes request targets and query strings, and makes client text fit for a log line.
 * Router::Handle uses splitTarget for the path, and its handlers fetch parameters from the still
 * encoded query with queryFirst.
 */
#include "web/url.h"

#include <cstdio>

namespace veltrane::web {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Target splitTarget(std::string_view target) {
  Target t;
  // The split comes before decoding, so an encoded "%3F" stays part of the path.
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  // A path that does not decode matches no route and so gets the status page.
  t.path = percentDecode(path, false).value_or(std::string(path));
  return t;
}

// Decodes once: "%41" gives 4*16+1 = 65, "A", while "%2541" gives "%41" and stops there. One bad
// or cut-off escape, as in "a%2", rejects the whole text.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Pairs are cut at "&" before decoding, so "log=a%26b" yields "a&b". A key without "=" yields an
// empty string, and a pair that does not decode is skipped.
std::optional<std::string> queryFirst(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find_first_of("&");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: as a negative char, a UTF-8 byte would pass the < 0x20 test.
  for (unsigned char c : text) {
    // Escaping the backslash too keeps a typed "\x0a" distinct from a real newline, which is what
    // prints as "\x0a".
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace veltrane::web
