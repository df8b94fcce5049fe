#pragma once
// printf-style formatting with the verbs our log and message texts use:
//   %s %d %x %X %q %f %g %02d ...   as in C, with widths and flags
//   %v  a value's default text form: errors ("<nil>" when none), lists as "[a b c]",
//       durations as "1.234567ms", points in time as "2006-01-02 15:04:05.999999 +0000 UTC",
//       records through their text() member or a to_text() overload found by ADL
//   %+v the same (records print their own field names where their text form has them)
//   %t  true or false
// A verb whose argument does not fit prints "%!d(string=abc)" instead of failing.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace veltrane {

// Where a log line cuts a value it writes (see EscapeLoggedValue below).
inline constexpr std::size_t kLoggedValueLimit = 1024;

// One argument of Format, reduced to the few kinds the verbs know.
struct FormatArg {
  enum Kind { kInt, kUint, kDouble, kBool, kText } kind = kText;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::size_t logged_limit = kLoggedValueLimit;  // where a log line cuts the value
};

std::string FormatDuration(std::chrono::nanoseconds d);
std::string FormatTime(std::chrono::system_clock::time_point t);

template <class T>
FormatArg MakeFormatArg(const T& v);

namespace detail {
template <class T>
concept HasText = requires(const T& v) {
  { v.text() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToText = requires(const T& v) {
  { to_text(v) } -> std::convertible_to<std::string>;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

std::string VFormat(std::string_view fmt, const FormatArg* args, std::size_t n);
// As VFormat, with every formatted value passed through EscapeLoggedValue.
std::string VFormatLogged(std::string_view fmt, const FormatArg* args, std::size_t n);
}  // namespace detail

// Log lines carry values from outside (names and texts from the controller, peers, scripts).
// Each value is written with its control characters escaped ("\n", "\r", "\t", "\x1b"), so a
// value can never start a log line of its own, and cut after kLoggedValueLimit bytes with a
// marker saying how much was left out. Backslashes and UTF-8 text pass unchanged.
std::string EscapeLoggedValue(std::string_view value, std::size_t limit = kLoggedValueLimit);

// A whole message written into a log line ("RCVD PeerInfo: %v", "Send STATS ... '%s'"): escaped
// as any value, but cut only past kLoggedMessageLimit, which ordinary controller messages (tens
// of policies or peers) stay well under.
inline constexpr std::size_t kLoggedMessageLimit = 64 * 1024;
struct LoggedMessage {
  std::string text;
};

// The text that %v prints for v.
template <class T>
std::string ToText(const T& v) {
  FormatArg a = MakeFormatArg(v);
  const FormatArg args[1] = {std::move(a)};
  return detail::VFormat("%v", args, 1);
}

template <class T>
FormatArg MakeFormatArg(const T& v) {
  using D = std::decay_t<T>;
  FormatArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FormatArg::kBool;
    a.b = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FormatArg::kInt;
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FormatArg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FormatArg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FormatArg::kDouble;
    a.d = v;
  } else if constexpr (std::is_same_v<D, LoggedMessage>) {
    a.s = v.text;
    a.logged_limit = kLoggedMessageLimit;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.s = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.s = "<nil>";
  } else if constexpr (detail::HasText<D>) {
    a.s = v.text();
  } else if constexpr (detail::IsDuration<D>::value) {
    a.s = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    a.s = FormatTime(v);
  } else if constexpr (detail::IsOptional<D>::value || detail::IsSharedPtr<D>::value) {
    if (v) return MakeFormatArg(*v);
    a.s = "<nil>";
  } else if constexpr (detail::IsVector<D>::value) {
    a.s = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) a.s += ' ';
      first = false;
      a.s += ToText(e);
    }
    a.s += "]";
  } else {
    static_assert(detail::HasToText<D>, "no text form: give the type text() or to_text()");
    a.s = to_text(v);
  }
  return a;
}

// Format("x=%d y=%v", 1, err)
template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return detail::VFormat(fmt, nullptr, 0);
  } else {
    const FormatArg a[] = {MakeFormatArg(args)...};
    return detail::VFormat(fmt, a, sizeof...(A));
  }
}

// Format for log lines: the format's own text (line breaks included) is kept, each value is
// escaped and cut as EscapeLoggedValue does.
template <class... A>
std::string FormatLogged(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return detail::VFormatLogged(fmt, nullptr, 0);
  } else {
    const FormatArg a[] = {MakeFormatArg(args)...};
    return detail::VFormatLogged(fmt, a, sizeof...(A));
  }
}

}  // namespace veltrane
