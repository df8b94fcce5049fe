#pragma once
// Re-indents JSON text without decoding it: strings and numbers are copied byte for byte, so
// escapes such as \u003c stay as the daemon wrote them.
#include <string>
#include <string_view>

namespace veltrane::ctl {

// Each element of an object or array on a line of its own, indented by four spaces per level,
// one blank after each colon, an empty object or array kept as {} or []. Whitespace before the
// first token is dropped, whitespace after the last one kept. False, with a parser message in
// `error`, when the text is not one JSON value.
bool jsonIndent(std::string_view in, std::string& out, std::string& error);

}  // namespace veltrane::ctl
