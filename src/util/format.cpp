#include "util/format.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace veltrane {

namespace {

std::string ArgTypeName(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::kInt:
      return "int";
    case FormatArg::kUint:
      return "uint";
    case FormatArg::kDouble:
      return "float64";
    case FormatArg::kBool:
      return "bool";
    case FormatArg::kText:
      return "string";
  }
  return "?";
}

std::string DefaultText(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::kInt:
      return std::to_string(a.i);
    case FormatArg::kUint:
      return std::to_string(a.u);
    case FormatArg::kDouble:
      return fmt::format("{}", a.d);
    case FormatArg::kBool:
      return a.b ? "true" : "false";
    case FormatArg::kText:
      return a.s;
  }
  return {};
}

std::string BadVerb(char verb, const FormatArg& a) {
  return fmt::format("%!{}({}={})", verb, ArgTypeName(a), DefaultText(a));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Formats one argument for one verb; directive is the verb's "%<flags><width>.<prec>" part.
std::string FormatOne(const std::string& directive, char verb, const FormatArg& a) {
  switch (verb) {
    case 'v':
    case 's':
      return fmt::sprintf(directive + "s", DefaultText(a));
    case 't':
      if (a.kind != FormatArg::kBool) return BadVerb(verb, a);
      return fmt::sprintf(directive + "s", DefaultText(a));
    case 'q':
      if (a.kind != FormatArg::kText) return BadVerb(verb, a);
      return fmt::sprintf(directive + "s", Quote(a.s));
    case 'd':
      if (a.kind == FormatArg::kInt) return fmt::sprintf(directive + "d", a.i);
      if (a.kind == FormatArg::kUint) return fmt::sprintf(directive + "d", a.u);
      return BadVerb(verb, a);
    case 'x':
    case 'X':
      if (a.kind == FormatArg::kInt) {
        // Go prints negative numbers in hex with a sign.
        if (a.i < 0) return "-" + fmt::sprintf(directive + verb, static_cast<std::uint64_t>(-a.i));
        return fmt::sprintf(directive + verb, static_cast<std::uint64_t>(a.i));
      }
      if (a.kind == FormatArg::kUint) return fmt::sprintf(directive + verb, a.u);
      if (a.kind == FormatArg::kText) {
        std::string hex;
        for (unsigned char c : a.s) hex += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return fmt::sprintf(directive + "s", hex);
      }
      return BadVerb(verb, a);
    case 'f':
    case 'g':
    case 'e':
      if (a.kind == FormatArg::kDouble) return fmt::sprintf(directive + verb, a.d);
      if (a.kind == FormatArg::kInt) return fmt::sprintf(directive + verb, static_cast<double>(a.i));
      if (a.kind == FormatArg::kUint) return fmt::sprintf(directive + verb, static_cast<double>(a.u));
      return BadVerb(verb, a);
    case 'c':
      if (a.kind == FormatArg::kInt || a.kind == FormatArg::kUint) {
        return std::string(1, static_cast<char>(a.kind == FormatArg::kInt ? a.i : a.u));
      }
      return BadVerb(verb, a);
    default:
      return BadVerb(verb, a);
  }
}

std::string Kept(std::string text, std::size_t) { return text; }
std::string Escaped(std::string text, std::size_t limit) { return EscapeLoggedValue(text, limit); }

// The formatter behind Format and FormatLogged; `value` is applied to each formatted value.
std::string FormatAll(std::string_view f, const FormatArg* args, std::size_t n,
                      std::string (*value)(std::string, std::size_t)) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Flags, width and precision up to the verb letter.
    std::size_t j = i + 1;
    std::string directive = "%";
    while (j < f.size() && std::string_view("+-# 0123456789.").find(f[j]) != std::string_view::npos) {
      if (f[j] != '+') directive += f[j];  // "%+v" means field names, not a sign
      ++j;
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (next >= n) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    try {
      out += value(FormatOne(directive, verb, args[next]), args[next].logged_limit);
    } catch (const std::exception&) {
      out += value(BadVerb(verb, args[next]), args[next].logged_limit);
    }
    ++next;
  }
  if (next < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      out += value(ArgTypeName(args[k]) + "=" + DefaultText(args[k]), args[k].logged_limit);
    }
    out += ")";
  }
  return out;
}

}  // namespace

namespace detail {

std::string VFormat(std::string_view f, const FormatArg* args, std::size_t n) {
  return FormatAll(f, args, n, Kept);
}

std::string VFormatLogged(std::string_view f, const FormatArg* args, std::size_t n) {
  return FormatAll(f, args, n, Escaped);
}

}  // namespace detail

std::string EscapeLoggedValue(std::string_view value, std::size_t limit) {
  // Most values need nothing: return them as they are without building a copy byte by byte.
  const bool plain = value.size() <= limit &&
                     std::none_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (plain) return std::string(value);
  std::string out;
  out.reserve(std::min(value.size(), limit) + 32);
  std::size_t i = 0;
  for (; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    std::string piece;
    switch (c) {
      case '\n':
        piece = "\\n";
        break;
      case '\r':
        piece = "\\r";
        break;
      case '\t':
        piece = "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          piece = fmt::format("\\x{:02x}", c);
        } else {
          piece.assign(1, static_cast<char>(c));
        }
    }
    // Cut before a piece that would pass the limit, and never inside a UTF-8 sequence.
    if (out.size() + piece.size() > limit) break;
    out += piece;
  }
  if (i < value.size()) {
    auto continuation = [&](std::size_t k) { return (static_cast<unsigned char>(value[k]) & 0xC0) == 0x80; };
    while (i > 0 && continuation(i) && static_cast<unsigned char>(value[i - 1]) >= 0x80) {
      --i;
      out.pop_back();
    }
    out += fmt::format("...[{} more bytes]", value.size() - i);
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-ns) : static_cast<std::uint64_t>(ns);
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trim(fmt::format("{}.{:03d}", u / 1000, u % 1000)) + "µs";
  if (u < 1000000000) return sign + trim(fmt::format("{}.{:06d}", u / 1000000, u % 1000000)) + "ms";
  std::uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += trim(fmt::format("{}.{:09d}", s, frac)) + "s";
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off % 3600) / 60,
                     tm.tm_zone ? tm.tm_zone : "UTC");
  return out;
}

}  // namespace veltrane
