#pragma once
// Records <-> JSON.
//
// A record lists its JSON fields once, in the order they are written:
//
//   struct Policy {
//     std::string Name, Service;
//     static void JsonFields(json::Fields<Policy>& f) {
//       f.field("name", &Policy::Name, json::kOmitEmpty)
//        .field("service", &Policy::Service, json::kOmitEmpty);
//     }
//   };
//   struct LoginResp : CommonHeader {
//     std::string Token;
//     static void JsonFields(json::Fields<LoginResp>& f) {
//       f.embed<CommonHeader>().field("token", &LoginResp::Token, json::kOmitEmpty);
//     }
//   };
//
// Field types: std::string, bool, any integer type, double, a record, std::vector<T>,
// std::optional<T>, std::shared_ptr<T> (a nullable reference), boost::json::value (kept as is),
// and any nesting of these.
//
// Encoding: fields in declared order; embedded records' fields where embed() stands. A key
// declared on the record itself hides the same key of an embedded record (the outer field is
// written and decoded, the embedded one never is). kOmitEmpty leaves a field out when it is "",
// 0, false, an empty or absent list, or a null reference; records are never empty. An always
// written absent value is null: a null reference, an empty optional, and an empty
// std::vector (an empty list and an absent list are the same thing for a plain vector; use
// std::optional<std::vector<T>> where "[]" and null must differ).
//
// Decoding: keys match exactly first, then without regard to ASCII letter case; unknown keys
// are ignored; missing keys and null values leave the field as it was (decode into a fresh
// record). A value of the wrong JSON kind (a string for an integer, 1.5 for an integer, 300 for
// a uint8_t, ...) is an error naming the field, e.g.
//   json: cannot unmarshal string into field client.port of type int64
// Nothing here throws on bad input.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.h"
#include "util/json_text.h"

namespace veltrane::json {

enum Presence { kAlways, kOmitEmpty };

template <class R>
class Fields;

template <class T>
concept Record = std::is_class_v<T> && requires(Fields<T>& f) { T::JsonFields(f); };

template <class T>
bool IsEmpty(const T& v);
template <class T>
boost::json::value ToValue(const T& v);
template <class T>
Error FromValue(const boost::json::value& v, T& out, const std::string& path);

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

// One field of record R, with its conversions bound to the member.
template <class R>
struct FieldEntry {
  std::string key;
  Presence presence = kAlways;
  int depth = 0;  // 0: declared on R; above 0: reached through embed()
  std::function<bool(const R&)> empty;
  std::function<boost::json::value(const R&)> encode;
  std::function<Error(R&, const boost::json::value&, const std::string&)> decode;
};

template <class R>
class Fields {
 public:
  // A field of R (or of one of R's bases) under `key`.
  template <class B, class T>
  Fields& field(std::string key, T B::*member, Presence presence = kAlways) {
    static_assert(std::is_base_of_v<B, R>, "member of another record");
    entries_.push_back(FieldEntry<R>{
        std::move(key), presence, 0, [member](const R& r) { return IsEmpty(r.*member); },
        [member](const R& r) { return ToValue(r.*member); },
        [member](R& r, const boost::json::value& v, const std::string& path) {
          return FromValue(v, r.*member, path);
        }});
    return *this;
  }

  // The fields of base record B, here in the order (its keys become keys of R).
  template <class B>
  Fields& embed() {
    static_assert(std::is_base_of_v<B, R> && Record<B>, "embed() takes a base record");
    return embed_with([](const R& r) -> const B& { return r; }, [](R& r) -> B& { return r; });
  }

  // The fields of member record `member`, here in the order (its keys become keys of R).
  template <class B>
  Fields& embed(B R::*member) {
    static_assert(Record<B>, "embed() takes a record member");
    return embed_with([member](const R& r) -> const B& { return r.*member; },
                      [member](R& r) -> B& { return r.*member; });
  }

  std::vector<FieldEntry<R>> take() {
    // A key declared closer to R hides the same key further down; the first of a tie stays.
    std::vector<FieldEntry<R>> out;
    for (auto& e : entries_) {
      bool hidden = false;
      for (const auto& other : entries_) {
        if (&other != &e && other.key == e.key &&
            (other.depth < e.depth || (other.depth == e.depth && &other < &e))) {
          hidden = true;
          break;
        }
      }
      if (!hidden) out.push_back(std::move(e));
    }
    entries_.clear();
    return out;
  }

 private:
  template <class GetC, class GetM>
  Fields& embed_with(GetC get_const, GetM get_mut);

  std::vector<FieldEntry<R>> entries_;
};

// The resolved field list of record R, built once.
template <Record R>
const std::vector<FieldEntry<R>>& FieldsOf() {
  static const std::vector<FieldEntry<R>> entries = [] {
    Fields<R> f;
    R::JsonFields(f);
    return f.take();
  }();
  return entries;
}

template <class R>
template <class GetC, class GetM>
Fields<R>& Fields<R>::embed_with(GetC get_const, GetM get_mut) {
  using B = std::remove_cvref_t<decltype(get_const(std::declval<const R&>()))>;
  for (const auto& inner : FieldsOf<B>()) {
    const FieldEntry<B>* e = &inner;  // FieldsOf<B>() lives for the whole process
    entries_.push_back(FieldEntry<R>{
        e->key, e->presence, e->depth + 1, [e, get_const](const R& r) { return e->empty(get_const(r)); },
        [e, get_const](const R& r) { return e->encode(get_const(r)); },
        [e, get_mut](R& r, const boost::json::value& v, const std::string& path) {
          return e->decode(get_mut(r), v, path);
        }});
  }
  return *this;
}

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

// Compact JSON text of a record (or any supported value).
template <class T>
std::string Encode(const T& v, const WriteOptions& opt = {}) {
  return JsonWrite(ToValue(v), opt);
}

// The same with four spaces of indentation per level, one member per line.
template <class T>
std::string EncodeIndented(const T& v) {
  return JsonWrite(ToValue(v), WriteOptions{.indent = 4});
}

// Decodes JSON text into `out` (pass a fresh record: missing keys leave its fields as they are).
template <class T>
Error Decode(std::string_view text, T& out) {
  boost::json::value v;
  if (Error e = JsonParse(text, v)) return e;
  return FromValue(v, out, "");
}

}  // namespace veltrane::json
