#pragma once
// Text splitting as the policy grammars read it: every occurrence of the separator cuts, so
// "" gives one empty piece and "a;" gives "a" and "".
#include <string_view>
#include <vector>

namespace veltrane::policy {

inline std::vector<std::string_view> SplitText(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Removes blanks (" " only) at both ends.
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace veltrane::policy
