#include "devcontroller/session_tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltrane::devcontroller {

namespace {

std::string randomToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Error SessionTokens::Open(const std::string& file, SessionTokens& out) {
  out = SessionTokens{};
  out.file_ = file;
  std::ifstream in(file);
  if (!in) return errno == ENOENT ? Error{} : MakeError("open %s: %s", file, std::strerror(errno));
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string node, token, extra;
    if (!(fields >> node)) continue;  // blank line
    if (!(fields >> token) || (fields >> extra)) return MakeError("%s:%d: want \"NODE TOKEN\"", file, n);
    out.tokens_[node] = token;
  }
  return {};
}

Error SessionTokens::Login(const std::string& node, const std::string& presented, Issued& out) {
  auto it = tokens_.find(node);
  if (!presented.empty() && it != tokens_.end() && sameSecret(it->second, presented)) {
    out = {it->second, true};
    return {};
  }
  out = {randomToken(), false};
  if (out.token.empty()) return Error("no random bytes for a token");
  tokens_[node] = out.token;
  return save();
}

Error SessionTokens::save() const {
  if (file_.empty()) return {};
  const std::string side = file_ + ".new";
  const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("create %s: %s", side, std::strerror(errno));
  std::string text;
  for (const auto& [node, token] : tokens_) text += node + " " + token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(side.c_str(), file_.c_str()) != 0) {
    const Error err = MakeError("write %s: %s", file_, std::strerror(errno));
    ::unlink(side.c_str());
    return err;
  }
  return {};
}

}  // namespace veltrane::devcontroller
