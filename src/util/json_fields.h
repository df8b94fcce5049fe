#pragma once
// Declaring the JSON fields of a record (see util/json_record.h for the rules).
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.h"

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

}  // namespace veltrane::json
