#pragma once
// The control socket's wire format, shared by the daemon and veltranectl (header-only).
//
// The caller writes one request as a JSON object on one line:
//   {"command":"capture","count":100,"seconds":10,"peer":"gw1","host":"10.0.0.2","port":80}
//   {"command":"bundle","anonymize":true}
// The daemon answers with frames: one kind byte, the payload's length as 4 bytes in network
// order, the payload. A caller without the right gets no frame at all: the connection closes.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/control_socket_settings.h"

namespace veltrane::web {

inline constexpr std::string_view kDefaultControlSocket = core::kDefaultControlSocket;
inline constexpr std::size_t kControlRequestLimit = 4096;
inline constexpr std::size_t kControlFrameLimit = 1u << 20;

enum class FrameKind : char {
  kError = 'E',    // text: why the request is refused or failed; the last frame
  kStarted = 'S',  // capture: the snap length in decimal; pcap records follow
  kPackets = 'P',  // capture: whole pcap records (header and data)
  kData = 'B',     // bundle: the next bytes of the .tar.gz
  kDone = 'D',     // text: how the request ended; the last frame
};

inline constexpr std::size_t kFrameHeaderSize = 5;

// A frame's 5-byte header, for a payload of size bytes sent after it.
inline void SetFrameHeader(char* header, FrameKind kind, std::size_t size) {
  header[0] = static_cast<char>(kind);
  auto n = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
}

inline std::string EncodeFrame(FrameKind kind, std::string_view payload) {
  std::string f(kFrameHeaderSize, '\0');
  SetFrameHeader(f.data(), kind, payload.size());
  f.append(payload);
  return f;
}

// The payload length of a 5-byte frame header.
inline std::uint32_t FrameLength(const unsigned char* header) {
  return (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
         (std::uint32_t{header[3]} << 8) | header[4];
}

}  // namespace veltrane::web
