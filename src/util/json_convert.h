#pragma once
// Conversions between field values and Boost.JSON values (see util/json_record.h).
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.h"
#include "util/json_fields.h"

namespace veltrane::json {

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

bool EqualFoldAscii(std::string_view a, std::string_view b);
Error TypeError(const boost::json::value& v, const std::string& path, std::string_view type);
std::string JoinPath(const std::string& path, std::string_view key);

// Reads an integer of type T, rejecting fractions and values out of T's range.
template <class T>
Error IntFromValue(const boost::json::value& v, T& out, const std::string& path, std::string_view type) {
  if (v.is_int64()) {
    std::int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return TypeError(v, path, type);
    } else {
      if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) return TypeError(v, path, type);
    }
    out = static_cast<T>(x);
    return {};
  }
  if (v.is_uint64()) {
    std::uint64_t x = v.get_uint64();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return TypeError(v, path, type);
    out = static_cast<T>(x);
    return {};
  }
  return TypeError(v, path, type);
}

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsOptional<T>::value || IsShared<T>::value) return "*" + TypeName<typename T::element_type>();
  else return "object";
}
}  // namespace detail

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (detail::IsVector<T>::value) return v.empty();
  else if constexpr (detail::IsOptional<T>::value) {
    if constexpr (detail::IsVector<typename T::value_type>::value) return !v || v->empty();
    else return !v;
  } else if constexpr (detail::IsShared<T>::value) return v == nullptr;
  else if constexpr (std::is_same_v<T, boost::json::value>) return v.is_null();
  else return false;  // records are never empty
}

template <class T>
boost::json::value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(boost::json::string_view(v.data(), v.size()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.empty()) return nullptr;
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToValue(e));
    return a;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return nullptr;
    if constexpr (detail::IsVector<typename T::value_type>::value) {
      boost::json::array a;  // present and empty: "[]"
      a.reserve(v->size());
      for (const auto& e : *v) a.push_back(ToValue(e));
      return a;
    } else {
      return ToValue(*v);
    }
  } else if constexpr (detail::IsShared<T>::value) {
    if (!v) return nullptr;
    return ToValue(*v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    boost::json::object o;
    for (const auto& f : FieldsOf<T>()) {
      if (f.presence == kOmitEmpty && f.empty(v)) continue;
      o.emplace(f.key, f.encode(v));
    }
    return o;
  }
}

template <class T>
Error FromValue(const boost::json::value& v, T& out, const std::string& path) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return FromValue(v, *out, path);
  } else if constexpr (detail::IsShared<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out = std::make_shared<typename T::element_type>();
    return FromValue(v, *out, path);
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return detail::TypeError(v, path, detail::TypeName<T>());
    const auto& a = v.get_array();
    T fresh;
    fresh.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (Error e = FromValue(a[i], fresh[i], path + "[" + std::to_string(i) + "]")) return e;
    }
    out = std::move(fresh);
    return {};
  } else {
    if (v.is_null()) return {};  // null leaves a plain value as it was
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return detail::TypeError(v, path, "string");
      out.assign(v.get_string().data(), v.get_string().size());
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return detail::TypeError(v, path, "bool");
      out = v.get_bool();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return detail::IntFromValue(v, out, path, detail::TypeName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return detail::TypeError(v, path, "float64");
      out = static_cast<T>(v.to_number<double>());
      return {};
    } else {
      static_assert(Record<T>, "no JSON form for this type");
      if (!v.is_object()) return detail::TypeError(v, path, "object");
      const auto& fields = FieldsOf<T>();
      for (const auto& kv : v.get_object()) {
        const FieldEntry<T>* match = nullptr;
        for (const auto& f : fields) {
          if (f.key == kv.key()) {
            match = &f;
            break;
          }
        }
        if (!match) {
          for (const auto& f : fields) {
            if (detail::EqualFoldAscii(f.key, kv.key())) {
              match = &f;
              break;
            }
          }
        }
        if (!match) continue;  // unknown keys are ignored
        if (Error e = match->decode(out, kv.value(), detail::JoinPath(path, match->key))) return e;
      }
      return {};
    }
  }
}

}  // namespace veltrane::json
