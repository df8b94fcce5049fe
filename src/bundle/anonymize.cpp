/*
 * Replaces names, WireGuard keys and IP addresses in text with numbered placeholders. Names are
 * registered first through AddName; Apply then replaces them and makes one pass each for keys,
 * IPv4 and IPv6, every pass working on the output of the one before. The placeholders are
 * remembered in the object, so a value that returns in a later text gets the same one and texts
 * handled by one Anonymizer can still be compared.
 */
#include "bundle/anonymize.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace veltrane::bundle {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
// Names end at anything but letters, digits and "_": "eid-gw1" still holds the name gw1.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsBase64(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsV6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; }

// Addresses that say nothing about a site.
bool KeepV4(const unsigned char* a) {
  // Loopback, the zero network, link-local 169.254.x.x, and multicast and everything above it.
  // Private ranges such as 10.x.x.x are not in the list and do get replaced.
  return a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254) || a[0] >= 224;
}
bool KeepV6(const unsigned char* a) {
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char zero[16] = {};
  // The mask keeps the top two bits of the second byte, so fe80 to febf count as link-local. A
  // first byte of ff is multicast.
  return std::memcmp(a, loopback, 16) == 0 || std::memcmp(a, zero, 16) == 0 ||
         (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || a[0] == 0xff;
}

// Replaces every token that `span` delimits and `judge` picks; span(text, i) is the token's
// length at i (0: none starts there).
template <class Span, class Judge>
std::string ReplaceTokens(std::string_view t, Span span, Judge judge) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    // `span` gets the whole text, not just the rest, so it can look at the character before i and
    // refuse to start in the middle of a run. A token that `judge` rejects is copied whole and not
    // scanned again from its second character.
    std::size_t n = span(t, i);
    if (n == 0) {
      out.push_back(t[i++]);
      continue;
    }
    std::string token(t.substr(i, n));
    std::string repl;
    out += judge(token, &repl) ? repl : token;
    i += n;
  }
  return out;
}

}  // namespace

void Anonymizer::AddName(const std::string& name, std::string_view kind) {
  // Names of one or two characters would match too much ordinary text, so they are left alone.
  if (name.size() < 3 || names_.count(name)) return;
  names_[name] = Placeholder(name, kind);
}

// Values are compared as text: two spellings of one IPv6 address get two placeholders. Each kind
// has its own counter, so the first address is "ip-1" and the first key "key-1". A value seen
// before keeps its placeholder even when asked for under another kind.
std::string Anonymizer::Placeholder(const std::string& value, std::string_view kind) {
  auto it = seen_.find(value);
  if (it != seen_.end()) return it->second;
  std::string p = std::string(kind) + "-" + std::to_string(++counters_[std::string(kind)]);
  seen_[value] = p;
  return p;
}

std::string Anonymizer::ReplaceNames(std::string_view text) const {
  std::vector<const std::pair<const std::string, std::string>*> order;
  for (const auto& n : names_) order.push_back(&n);
  // Longest first: with "gw1" and "eid-gw1" both registered, replacing "gw1" first would break up
  // the longer name and it would no longer be found.
  std::sort(order.begin(), order.end(),
            [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  std::string t(text);
  for (auto* n : order) {
    const std::string& name = n->first;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) {
      bool starts = at == 0 || !IsNameChar(t[at - 1]);
      bool ends = at + name.size() >= t.size() || !IsNameChar(t[at + name.size()]);
      // "gw1" is not replaced inside "gw10" or "mygw1". The last test skips a match that overlaps
      // text already replaced.
      if (!starts || !ends || at < from) continue;
      out.append(t, from, at - from);
      out += n->second;
      from = at + name.size();
    }
    out.append(t, from, std::string::npos);
    t = std::move(out);
  }
  return t;
}

std::string Anonymizer::Apply(std::string_view text) {
  std::string t = ReplaceNames(text);
  // WireGuard keys: 44 bytes of base64 ending in "=", standing alone.
  t = ReplaceTokens(
      t,
      [](std::string_view s, std::size_t i) -> std::size_t {
        // A token starts only at the beginning of a base64 run, so 44 characters inside a longer
        // run are never taken for a key.
        if (!IsBase64(s[i]) || (i > 0 && IsBase64(s[i - 1]))) return 0;
        std::size_t e = i;
        while (e < s.size() && IsBase64(s[e])) ++e;
        return e - i;
      },
      [this](const std::string& tok, std::string* repl) {
        if (tok.size() != 44 || tok.back() != '=') return false;
        *repl = Placeholder(tok, "key");
        return true;
      });
  // IPv4: digits and dots standing alone (a port after a colon or a prefix length may follow).
  t = ReplaceTokens(
      t,
      [](std::string_view s, std::size_t i) -> std::size_t {
        if (!IsDigit(s[i]) || (i > 0 && (IsDigit(s[i - 1]) || s[i - 1] == '.'))) return 0;
        std::size_t e = i;
        while (e < s.size() && (IsDigit(s[e]) || s[e] == '.')) ++e;
        while (e > i && s[e - 1] == '.') --e;  // a sentence's full stop
        return e - i;
      },
      [this](const std::string& tok, std::string* repl) {
        unsigned char a[4];
        // Version numbers such as "1.2.3" reach this point too; inet_pton refuses them because
        // they lack four parts.
        if (inet_pton(AF_INET, tok.c_str(), a) != 1 || KeepV4(a)) return false;
        *repl = Placeholder(tok, "ip");
        return true;
      });
  // IPv6: hex digits and colons with at least two colons.
  t = ReplaceTokens(
      t,
      [](std::string_view s, std::size_t i) -> std::size_t {
        if (!IsV6Char(s[i]) || (i > 0 && (IsV6Char(s[i - 1]) || IsWordChar(s[i - 1])))) return 0;
        std::size_t e = i;
        while (e < s.size() && IsV6Char(s[e])) ++e;
        if (e < s.size() && (IsWordChar(s[e]) && s[e] != '-')) return 0;  // part of a word
        return e - i;
      },
      [this](const std::string& tok, std::string* repl) {
        // Drops plain hex words and numbers such as "cafe" cheaply. A time like "12:30:45" has two
        // colons and passes, but inet_pton then refuses it.
        if (std::count(tok.begin(), tok.end(), ':') < 2) return false;
        unsigned char a[16];
        if (inet_pton(AF_INET6, tok.c_str(), a) != 1 || KeepV6(a)) return false;
        *repl = Placeholder(tok, "ip");
        return true;
      });
  return t;
}

}  // namespace veltrane::bundle
