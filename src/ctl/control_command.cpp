#include "ctl/control_command.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/control_socket_settings.h"
#include "ctl/frame_reader.h"
#include "packettrace/pcap_format.h"
#include "web/control_frames.h"

namespace veltrane::ctl {
namespace {

using web::FrameKind;

// Set by SIGINT or SIGTERM: the capture stops at once, keeping the records written so far.
volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

bool parseNumber(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

void appendJsonString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void say(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Why the caller is turned away: root only, or also the group that the socket file is open to.
std::string refusalLine(const std::string& path) {
  std::string line = "veltranectl: must be run as root";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_gid == 0 || (st.st_mode & 060) != 060) return line;
  char buf[4096];
  group g{};
  group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &g, buf, sizeof buf, &found) == 0 && found) {
    line += " or as a member of group ";
    for (const char* p = found->gr_name; *p && line.size() < 120; ++p)
      if (*p > 0x20 && *p < 0x7f) line += *p;
  }
  return line;
}

// The connected socket, or -1 after telling the operator why not.
int connectControl(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    say("control socket path too long: " + path);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (err == EACCES || err == EPERM)
    say(refusalLine(path));
  else
    say("veltranectl: cannot reach the daemon's control socket " + path + ": " +
        std::strerror(err) + " (is veltraned running?)");
  return -1;
}

// Records in a run of whole pcap records (the kept length is at offset 8 of each header).
std::uint64_t countPcapRecords(std::string_view run) {
  std::uint64_t n = 0;
  for (std::size_t at = 0; at + packettrace::kPcapRecordHeaderSize <= run.size(); ++n) {
    std::uint32_t kept = 0;
    std::memcpy(&kept, run.data() + at + 8, 4);
    at += packettrace::kPcapRecordHeaderSize + kept;
  }
  return n;
}

}  // namespace

bool isControlCommand(const std::string& word) { return word == "capture" || word == "bundle"; }

bool parseControlCommand(const std::string& command, const std::vector<std::string>& args,
                         ControlCommand* out, std::string* error) {
  ControlCommand c;
  c.command = command;
  c.socket = std::string(core::kDefaultControlSocket);
  if (command == "capture") c.output = "-";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool flag = a == "--anonymize";
    if (flag && command == "bundle") {
      c.anonymize = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      *error = command + ": unknown option or missing value: " + a;
      return false;
    }
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--socket") {
      std::string problem = core::ControlSocketPathProblem(v);
      if (!problem.empty()) {
        *error = command + ": " + problem;
        return false;
      }
      c.socket = v;
    } else if (command == "bundle" && a == "-o") {
      c.output = v;
    } else if (command == "capture" && a == "-w") {
      c.output = v;
    } else if (command == "capture" && a == "-c") {
      ok = parseNumber(v, 1, 1'000'000'000, &c.count);
    } else if (command == "capture" && a == "-s") {
      ok = parseNumber(v, 1, 7 * 24 * 3600, &c.seconds);
    } else if (command == "capture" && a == "--port") {
      ok = parseNumber(v, 0, 65535, &c.port);
    } else if (command == "capture" && a == "--snaplen") {
      ok = parseNumber(v, 1, 65535, &c.snaplen);
    } else if (command == "capture" && a == "--peer") {
      c.peer = v;
    } else if (command == "capture" && a == "--host") {
      c.host = v;
    } else {
      *error = command + ": unknown option: " + a;
      return false;
    }
    if (!ok) {
      *error = command + ": bad value for " + a + ": " + v;
      return false;
    }
  }
  *out = c;
  return true;
}

std::string controlRequestLine(const ControlCommand& c) {
  std::string r = "{\"command\":";
  appendJsonString(r, c.command);
  if (c.command == "capture") {
    r += ",\"count\":" + std::to_string(c.count) + ",\"seconds\":" + std::to_string(c.seconds) +
         ",\"port\":" + std::to_string(c.port) + ",\"peer\":";
    appendJsonString(r, c.peer);
    r += ",\"host\":";
    appendJsonString(r, c.host);
    if (c.snaplen > 0) r += ",\"snaplen\":" + std::to_string(c.snaplen);
  } else {
    r += c.anonymize ? ",\"anonymize\":true" : ",\"anonymize\":false";
  }
  return r + "}\n";
}

int runControlCommand(const ControlCommand& c) {
  const std::string& socket_path = c.socket;
  std::signal(SIGPIPE, SIG_IGN);  // a closed reader of standard output is an error, not a death
  if (c.command == "capture") {
    // Without SA_RESTART: the signal ends the wait for the next frame.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  bool to_stdout = c.command == "capture" && c.output == "-";
  if (to_stdout && ::isatty(STDOUT_FILENO)) {
    say("capture: standard output is a terminal; write to a file with -w FILE or pipe it");
    return 1;
  }
  int sock = connectControl(socket_path);
  if (sock < 0) return 1;
  std::string req = controlRequestLine(c);
  if (!writeAll(sock, req.data(), req.size())) {
    say(refusalLine(socket_path));  // the daemon closed on us before reading
    ::close(sock);
    return 1;
  }

  std::string name = c.output;
  if (name.empty()) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    name = std::string("veltrane-bundle-") + stamp + ".tar.gz";
  }
  int out = -1;
  auto fail = [&](const std::string& line) {
    say(line);
    ::close(sock);
    if (out > STDOUT_FILENO) ::close(out);
    return 1;
  };
  auto write_out = [&](const char* data, std::size_t size) {
    if (out < 0)
      out = to_stdout ? STDOUT_FILENO
                      : ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return out >= 0 && writeAll(out, data, size);
  };
  bool any_frame = false;
  std::uint64_t written = 0;  // pcap records
  FrameReader frames(sock, interrupted);
  for (;;) {
    FrameKind kind{};
    std::string_view payload;
    FrameReader::Result got = frames.Next(&kind, &payload);
    if (interrupted) {
      // Closing the connection ends the daemon's side of the capture.
      ::close(sock);
      if (out > STDOUT_FILENO && ::close(out) != 0) {
        say("capture: writing " + name + ": " + std::strerror(errno));
        return 1;
      }
      say("capture: stopped: " + std::to_string(written) + " packets written" +
          (to_stdout ? std::string() : " -> " + name));
      return 0;
    }
    if (got == FrameReader::Result::kOversized)
      return fail(c.command + ": oversized answer from the daemon");
    if (got != FrameReader::Result::kFrame) {
      if (!any_frame) return fail(refusalLine(socket_path));
      return fail(c.command + ": the daemon ended the connection early");
    }
    any_frame = true;
    const char* where = to_stdout ? "standard output" : name.c_str();
    if (kind == FrameKind::kError) return fail(c.command + ": " + std::string(payload));
    if (kind == FrameKind::kStarted || kind == FrameKind::kPackets || kind == FrameKind::kData) {
      std::string file_header;
      std::string_view bytes = payload;
      if (kind == FrameKind::kStarted) {
        std::int64_t snap = 0;
        parseNumber(std::string(payload), 1, 1 << 30, &snap);
        bytes = file_header = packettrace::PcapFileHeader(static_cast<std::uint32_t>(snap));
      }
      if (!write_out(bytes.data(), bytes.size()))
        return fail(c.command + ": writing " + where + ": " + std::strerror(errno));
      if (kind == FrameKind::kPackets) written += countPcapRecords(payload);
      continue;
    }
    if (kind == FrameKind::kDone) {
      if (out < 0 && !write_out("", 0))
        return fail(c.command + ": writing " + where + ": " + std::strerror(errno));
      if (out > STDOUT_FILENO && ::close(out) != 0) {
        out = -1;
        return fail(c.command + ": writing " + where + ": " + std::strerror(errno));
      }
      out = -1;
      say(c.command + ": " + std::string(payload) + (to_stdout ? "" : std::string(" -> ") + name));
      ::close(sock);
      return 0;
    }
    return fail(c.command + ": unexpected answer from the daemon");
  }
}

}  // namespace veltrane::ctl
