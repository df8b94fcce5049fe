#pragma once
// Hex helpers for known-answer tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::wg::test {

inline std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

template <class C>
std::string Hex(const C& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

template <class A>
A ToArray(std::string_view h) {
  A a{};
  auto v = Unhex(h);
  for (size_t i = 0; i < a.size() && i < v.size(); ++i) a[i] = v[i];
  return a;
}

}  // namespace veltrane::wg::test
