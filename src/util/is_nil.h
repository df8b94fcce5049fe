#pragma once
// isNil: true for an absent value or a null reference (shared_ptr, unique_ptr, raw pointer,
// empty optional); false for every value of a non-reference kind.
#include <memory>
#include <optional>
#include <type_traits>

namespace veltrane {

template <class T>
bool isNil(const T& v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;  // smart pointers
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

}  // namespace veltrane
