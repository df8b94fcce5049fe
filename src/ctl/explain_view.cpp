#include "ctl/explain_view.h"

#include <boost/json.hpp>

namespace veltrane::ctl {
namespace {

namespace js = boost::json;

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

const js::object* parseObject(std::string_view body, js::value& holder) {
  js::error_code ec;
  holder = js::parse(body, ec);
  return ec ? nullptr : holder.if_object();
}

std::string stringAt(const js::object& o, std::string_view key) {
  const js::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

bool formatExplanation(std::string_view body, std::string& out) {
  js::value holder;
  const js::object* o = parseObject(body, holder);
  if (!o) return false;
  const js::value* steps = o->if_contains("steps");
  const std::string verdict = stringAt(*o, "verdict");
  if (!steps || !steps->is_array() || verdict.empty()) return false;
  out = printable(stringAt(*o, "destination"));
  if (std::string port = stringAt(*o, "port"); !port.empty()) out += " " + printable(port);
  out += "\n";
  for (const js::value& s : steps->get_array()) {
    if (!s.is_object()) return false;
    std::string name = printable(stringAt(s.get_object(), "step"));
    if (name.size() < 9) name.resize(9, ' ');
    out += "  " + name + " " + printable(stringAt(s.get_object(), "text")) + "\n";
  }
  out += "verdict: " + printable(verdict) + "\n";
  return true;
}

std::string explanationError(std::string_view body) {
  js::value holder;
  const js::object* o = parseObject(body, holder);
  return o ? printable(stringAt(*o, "error")) : std::string();
}

}  // namespace veltrane::ctl
