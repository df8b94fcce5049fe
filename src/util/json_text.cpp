#include "util/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>

namespace veltrane::json {

namespace {

void WriteString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    bool html = escape_html && (c == '<' || c == '>' || c == '&');
    if (c < 0x20 || html) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript; escape them as browsers' parsers need.
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void WriteDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  out += fmt::format("{}", d);
}

void NewLine(std::string& out, const WriteOptions& opt, int depth) {
  if (opt.indent <= 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(opt.indent * depth), ' ');
}

void WriteValue(std::string& out, const boost::json::value& v, const WriteOptions& opt, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      WriteDouble(out, v.get_double());
      return;
    case boost::json::kind::string:
      WriteString(out, v.get_string(), opt.escape_html);
      return;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        NewLine(out, opt, depth + 1);
        WriteValue(out, e, opt, depth + 1);
      }
      NewLine(out, opt, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      if (opt.sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->key() < b->key(); });
      }
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        NewLine(out, opt, depth + 1);
        WriteString(out, kv->key(), opt.escape_html);
        out += opt.indent > 0 ? ": " : ":";
        WriteValue(out, kv->value(), opt, depth + 1);
      }
      NewLine(out, opt, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string JsonWrite(const boost::json::value& v, const WriteOptions& opt) {
  std::string out;
  WriteValue(out, v, opt, 0);
  return out;
}

Error JsonParse(std::string_view text, boost::json::value& out, boost::json::storage_ptr storage) {
  boost::system::error_code ec;
  out = boost::json::parse(text, ec, std::move(storage));
  if (ec) {
    out = nullptr;
    return MakeError("json: %s", ec.message());
  }
  return {};
}

std::string DescribeJsonValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number " + JsonWrite(v);
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace veltrane::json
