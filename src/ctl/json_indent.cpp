#include "ctl/json_indent.h"

#include <cctype>
#include <cstdio>

namespace veltrane::ctl {
namespace {

constexpr int kMaxDepth = 1000;  // far beyond any answer of the daemon; output grows with depth squared

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A character as the parser's messages quote it.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned char>(c));
  return buf;
}

class Indenter {
 public:
  Indenter(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool run(std::string& error) {
    skipSpace();
    if (!value(0)) {
      error = error_;
      return false;
    }
    std::size_t rest = pos_;
    skipSpace();
    if (pos_ < in_.size()) {
      error = "invalid character " + quoteChar(in_[pos_]) + " after top-level value";
      return false;
    }
    out_.append(in_.substr(rest));  // trailing whitespace stays
    return true;
  }

 private:
  bool fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }
  bool endOfInput() { return fail("unexpected end of JSON input"); }
  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 4, ' ');
  }

  bool value(int depth) {
    if (pos_ >= in_.size()) return endOfInput();
    char c = in_[pos_];
    if (c == '{' || c == '[') return container(depth);
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ + i >= in_.size()) return endOfInput();
        if (in_[pos_ + i] != word[i])
          return fail("invalid character " + quoteChar(in_[pos_ + i]) + " in literal " + std::string(word) +
                      " (expecting " + quoteChar(word[i]) + ")");
      }
      out_.append(word);
      pos_ += word.size();
      return true;
    }
    return fail("invalid character " + quoteChar(c) + " looking for beginning of value");
  }

  bool container(int depth) {
    if (depth >= kMaxDepth) return fail("exceeded max depth");
    const bool object = in_[pos_] == '{';
    const char close = object ? '}' : ']';
    out_ += in_[pos_++];
    skipSpace();
    if (pos_ >= in_.size()) return endOfInput();
    if (in_[pos_] == close) {
      out_ += in_[pos_++];
      return true;
    }
    for (;;) {
      newline(depth + 1);
      if (object) {
        if (pos_ >= in_.size()) return endOfInput();
        if (in_[pos_] != '"')
          return fail("invalid character " + quoteChar(in_[pos_]) + " looking for beginning of object key string");
        if (!string()) return false;
        skipSpace();
        if (pos_ >= in_.size()) return endOfInput();
        if (in_[pos_] != ':') return fail("invalid character " + quoteChar(in_[pos_]) + " after object key");
        ++pos_;
        out_ += ": ";
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (pos_ >= in_.size()) return endOfInput();
      char c = in_[pos_++];
      if (c == ',') {
        out_ += ',';
        skipSpace();
        continue;
      }
      if (c == close) {
        newline(depth);
        out_ += close;
        return true;
      }
      return fail("invalid character " + quoteChar(c) + (object ? " after object key:value pair" : " after array element"));
    }
  }

  bool string() {
    std::size_t start = pos_++;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        out_.append(in_.substr(start, pos_ - start));
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("invalid character " + quoteChar(c) + " in string literal");
      if (c == '\\') {
        if (++pos_ >= in_.size()) return endOfInput();
        char e = in_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= in_.size()) return endOfInput();
            if (!std::isxdigit(static_cast<unsigned char>(in_[pos_ + i])))
              return fail("invalid character " + quoteChar(in_[pos_ + i]) + " in \\u hexadecimal character escape");
          }
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail("invalid character " + quoteChar(e) + " in string escape code");
        }
      }
      ++pos_;
    }
    return endOfInput();
  }

  bool number() {
    std::size_t start = pos_;
    auto digits = [&](const char* after) {
      if (pos_ >= in_.size()) return endOfInput();
      if (!isDigit(in_[pos_])) return fail("invalid character " + quoteChar(in_[pos_]) + " " + after);
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
      return true;
    };
    if (in_[pos_] == '-') {
      ++pos_;
      if (!digits("in numeric literal")) return false;
      if (in_[start + 1] == '0') pos_ = start + 2;
    } else if (in_[pos_] == '0') {
      ++pos_;
    } else if (!digits("in numeric literal")) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits("after decimal point in numeric literal")) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits("in exponent of numeric literal")) return false;
    }
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  std::string& out_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

bool jsonIndent(std::string_view in, std::string& out, std::string& error) {
  out.clear();
  return Indenter(in, out).run(error);
}

}  // namespace veltrane::ctl
