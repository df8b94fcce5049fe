#pragma once
// Masking of secrets in JSON meant for the log.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.h"
#include "util/json_record.h"

namespace veltrane::json {

inline constexpr std::string_view kMask = "*****";

// Replaces, in `obj` and every object nested in it through object members, the value of each
// member whose key equals one of `keys` exactly and is not null by "*****". Lists are not
// entered: a list under a listed key is replaced whole, objects inside lists keep their values.
void obfuscateValuesForKeys(boost::json::object& obj, const std::vector<std::string>& keys);

// Masks a generic JSON value and writes it compact with the keys of every object sorted.
std::string WriteObfuscated(boost::json::value v, const std::vector<std::string>& keys);

// A record as compact JSON for the log: its secrets masked, every object's keys in ascending
// byte order. `err` (optional) receives an encoding failure; the text is then empty.
template <class T>
std::string marshalObfuscatingFields(const T& record, const std::vector<std::string>& keys, Error* err = nullptr) {
  if (err) *err = Error();
  return WriteObfuscated(ToValue(record), keys);
}

}  // namespace veltrane::json
