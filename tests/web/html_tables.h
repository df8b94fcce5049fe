/*
 * Turns a page's HTML into table cells, visible text, ids and form actions that a test can
 * compare. ParsePage walks the markup once from left to right, keeping a stack of open elements;
 * text goes through DecodeEntities and tags through Attribute. It stops at the first structural
 * error and returns what it had gathered until then, so callers should check error before trusting
 * the rest.
 */
#pragma once
// A strict little HTML reader for the page tests: checks that every element is closed in order
// and collects each table's cells as text, character references decoded.
#include <string>
#include <vector>

namespace veltrane::web::testing {

struct Table {
  std::vector<std::vector<std::string>> rows;  // header rows included
};

struct ParsedPage {
  std::vector<Table> tables;
  std::string text;  // all text outside scripts and styles
  std::vector<std::string> ids;  // id attributes in order
  std::vector<std::string> formActions;
  std::string error;  // "" when the page is well formed
};

inline std::string DecodeEntities(const std::string& s) {
  static const std::pair<const char*, const char*> refs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}};
  std::string out;
  // Decoded text is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". An unknown
  // reference is copied as it stands.
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    for (auto& [ref, ch] : refs) {
      std::string r = ref;
      if (s.compare(i, r.size(), r) == 0) {
        out += ch;
        i += r.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

inline std::string Attribute(const std::string& tag, const std::string& name) {
  // The leading space keeps a search for id from matching inside data-id. A missing attribute and
  // an empty one both give "".
  std::string key = " " + name + "=\"";
  std::size_t at = tag.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return tag.substr(at, tag.find('"', at) - at);
}

inline ParsedPage ParsePage(const std::string& html) {
  ParsedPage p;
  std::vector<std::string> open;
  // Set only while a td or th is open. Adding a cell can move the row's strings, so the pointer is
  // taken anew each time.
  std::string* cell = nullptr;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      std::size_t end = html.find('<', i);
      std::string text = DecodeEntities(html.substr(i, end - i));
      p.text += text;
      if (cell) *cell += text;
      i = end == std::string::npos ? html.size() : end;
      continue;
    }
    std::size_t end = html.find('>', i);
    if (end == std::string::npos) return p.error = "unterminated tag", p;
    std::string tag = html.substr(i + 1, end - i - 1);
    i = end + 1;
    if (tag.rfind("!", 0) == 0) continue;
    bool closing = tag[0] == '/';
    std::string name = tag.substr(closing ? 1 : 0, tag.find_first_of(" \t\n/", closing ? 1 : 0) - (closing ? 1 : 0));
    // These have no closing tag, so pushing them would leave the stack unbalanced.
    if (name == "input" || name == "br" || name == "meta") {
      continue;
    }
    if (closing) {
      if (open.empty() || open.back() != name) return p.error = "</" + name + "> closes <" + (open.empty() ? "" : open.back()) + ">", p;
      open.pop_back();
      if (name == "td" || name == "th") cell = nullptr;
      continue;
    }
    if (std::string id = Attribute(tag, "id"); !id.empty()) p.ids.push_back(id);
    if (name == "form") p.formActions.push_back(Attribute(tag, "action"));
    open.push_back(name);
    if (name == "script" || name == "style") {  // raw text up to the closing tag
      std::size_t close = html.find("</" + name + ">", i);
      if (close == std::string::npos) return p.error = "unclosed " + name, p;
      // Stops at the closing tag, which the next round pops as usual; the raw text never reaches
      // p.text.
      i = close;
    } else if (name == "table") {
      p.tables.emplace_back();
    } else if (name == "tr") {
      if (p.tables.empty()) return p.error = "row outside a table", p;
      p.tables.back().rows.emplace_back();
    } else if (name == "td" || name == "th") {
      if (p.tables.empty() || p.tables.back().rows.empty()) return p.error = "cell outside a row", p;
      p.tables.back().rows.back().emplace_back();
      cell = &p.tables.back().rows.back().back();
    }
  }
  if (!open.empty()) p.error = "<" + open.back() + "> left open";
  return p;
}

}  // namespace veltrane::web::testing
