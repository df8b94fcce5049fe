#include "ctl/health_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace veltrane::ctl {
namespace {

namespace bj = boost::json;

constexpr std::size_t kColumns = 5;
using Row = std::array<std::string, kColumns>;

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out;
}

// A string member, or "" when absent or of another kind.
std::string member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? printable(std::string_view(v->get_string())) : std::string();
}

std::string formatRows(const std::vector<Row>& rows) {
  std::array<std::size_t, kColumns> width{};
  for (const Row& r : rows)
    for (std::size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (const Row& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < kColumns; ++i) {
      line += r[i];
      if (i + 1 < kColumns) line.append(width[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

bool renderHealthTable(const std::string& body, HealthTable& out, std::string& error) {
  bj::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) {
    error = "the answer is not JSON: " + ec.message();
    return false;
  }
  const bj::object* top = v.if_object();
  const bj::value* list = top ? top->if_contains("warnings") : nullptr;
  if (!list || !(list->is_array() || list->is_null())) {
    error = "the answer has no list of warnings";
    return false;
  }
  std::vector<Row> rows{{"SEVERITY", "WARNING", "SUBJECT", "SINCE (UTC)", "DETAILS"}};
  out = HealthTable{};
  if (list->is_array()) {
    for (const bj::value& w : list->get_array()) {
      const bj::object* o = w.if_object();
      if (!o) continue;
      Row r{member(*o, "severity"), member(*o, "code"), member(*o, "subject"), member(*o, "since"),
            member(*o, "text")};
      if (r[0] == "error") out.exitStatus = kErrorStands;
      rows.push_back(std::move(r));
    }
  }
  out.text = rows.size() == 1 ? "healthy: no warnings\n" : formatRows(rows);
  return true;
}

}  // namespace veltrane::ctl
