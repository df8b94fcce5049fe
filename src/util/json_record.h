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
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json_convert.h"
#include "util/json_fields.h"
#include "util/json_text.h"
#include "util/wiping_storage.h"

namespace veltrane::json {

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

// Decode for a text that carries secrets: the parsed values live in memory that is zeroed
// when they go. The record's own copies are the caller's to wipe.
template <class T>
Error DecodeSecret(std::string_view text, T& out) {
  boost::json::value v(MakeWipingStorage());
  if (Error e = JsonParse(text, v, v.storage())) return e;
  return FromValue(v, out, "");
}

}  // namespace veltrane::json
