/*
 * Cuts secrets out of two kinds of bundle data. JSON trees are walked and members dropped by key;
 * in free text MaskSecrets first replaces the known values wherever they stand, then scans word by
 * word and masks what follows a secret key. Both ways ask IsSecretKey, so a key part added there
 * takes effect in records and log alike.
 */
#include "bundle/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/json/object.hpp>

namespace veltrane::bundle {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Where the value after a key starts, past quotes, blanks and one ':' or '='; npos when no
// separator follows the key.
std::size_t ValueStart(std::string_view t, std::size_t i) {
  if (i < t.size() && t[i] == '"') ++i;
  while (i < t.size() && t[i] == ' ') ++i;
  if (i >= t.size() || (t[i] != ':' && t[i] != '=')) return std::string_view::npos;
  ++i;
  while (i < t.size() && t[i] == ' ') ++i;
  return i;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kParts = {
      "password", "passwd", "private", "preshared", "token", "secret", "credential"};
  std::string k = Lower(key);
  // Compared as a whole name, while the parts below match anywhere: "peer_token_id" is secret,
  // "fwmark2" is not.
  if (k == "fwmark") return true;
  return std::any_of(kParts.begin(), kParts.end(),
                     [&](std::string_view p) { return k.find(p) != std::string::npos; });
}

void RemoveSecretMembers(boost::json::value& v) {
  if (v.is_array()) {
    for (boost::json::value& e : v.as_array()) RemoveSecretMembers(e);
  } else if (v.is_object()) {
    boost::json::object& o = v.as_object();
    for (auto it = o.begin(); it != o.end();) {
      if (IsSecretKey(it->key())) {
        // erase returns the position to go on with, where Boost.JSON has put the former last
        // member, so the iterator must not advance here.
        it = o.erase(it);
      } else {
        RemoveSecretMembers(it->value());
        ++it;
      }
    }
  }
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& known) {
  std::string t(text);
  // Longest first, so that a secret containing another is masked whole.
  std::vector<std::string> values;
  for (const std::string& k : known)
    if (k.size() >= 4) values.push_back(k);
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& v : values) {
    // Resuming past the mask ends the loop even for a known value such as "****", which the mask
    // itself contains.
    for (std::size_t at = t.find(v); at != std::string::npos; at = t.find(v, at + kSecretMask.size()))
      t.replace(at, v.size(), kSecretMask);
  }

  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (!IsKeyChar(t[i]) || (i > 0 && IsKeyChar(t[i - 1]))) {
      out.push_back(t[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < t.size() && IsKeyChar(t[end])) ++end;
    std::string_view key(t.data() + i, end - i);
    out.append(key);
    i = end;
    if (!IsSecretKey(key)) continue;
    // For the text "token": "abc" i is 6 here, on the quote that closes the key, and v becomes 9,
    // on the quote that opens the value.
    std::size_t v = ValueStart(t, i);
    if (v == std::string_view::npos) continue;
    out.append(t, i, v - i);
    i = v;
    bool quoted = i < t.size() && t[i] == '"';
    if (quoted) out.push_back(t[i++]);
    // A backslash takes the next byte with it, so an escaped quote does not end a quoted value. An
    // empty value gets no mask.
    std::size_t stop = i;
    while (stop < t.size() && t[stop] != '\n' &&
           (quoted ? t[stop] != '"' : (t[stop] != ' ' && t[stop] != ',' && t[stop] != '}')))
      stop += quoted && t[stop] == '\\' && stop + 1 < t.size() ? 2 : 1;
    if (stop > i) out.append(kSecretMask);
    i = stop;
  }
  return out;
}

}  // namespace veltrane::bundle
