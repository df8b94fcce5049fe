#pragma once
// JSON text in and out, on top of Boost.JSON values.
//
// JsonWrite writes a value the way our peers expect it: object members in their stored order
// (or sorted by key bytes when asked), optional indentation with one member per line, and
// "<", ">", "&" written as \u003c, \u003e, \u0026 inside strings unless turned off.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/error.h"

namespace veltrane::json {

struct WriteOptions {
  int indent = 0;           // spaces per level; 0 writes compact text
  bool sort_keys = false;   // members of every object in ascending byte order of their keys
  bool escape_html = true;  // "<" ">" "&" as \u escapes
};

std::string JsonWrite(const boost::json::value& v, const WriteOptions& opt = {});

// Parses one JSON text. On failure `out` is null and the error says where and why. `storage`
// holds the value's memory (the default heap when null).
Error JsonParse(std::string_view text, boost::json::value& out, boost::json::storage_ptr storage = {});

// The name of a value's JSON kind as decoding errors print it: "string", "number 1.5",
// "bool", "array", "object", "null".
std::string DescribeJsonValue(const boost::json::value& v);

}  // namespace veltrane::json
