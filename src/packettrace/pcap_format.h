#pragma once
// The classic pcap file format with raw IP packets (LINKTYPE_RAW): a 24-byte file header, then
// one 16-byte record header before each packet. Written in this host's byte order, which the
// magic number tells readers. Header-only, so that veltranectl can write the file header
// without linking the data plane.
#include <cstdint>
#include <cstring>
#include <string>

namespace veltrane::packettrace {

inline constexpr uint32_t kPcapMagicMicros = 0xa1b2c3d4;
inline constexpr uint32_t kLinktypeRaw = 101;
inline constexpr size_t kPcapFileHeaderSize = 24;
inline constexpr size_t kPcapRecordHeaderSize = 16;

inline void PcapPut32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

inline std::string PcapFileHeader(uint32_t snaplen) {
  std::string h;
  PcapPut32(h, kPcapMagicMicros);
  uint16_t version[2] = {2, 4};
  h.append(reinterpret_cast<const char*>(version), 4);
  PcapPut32(h, 0);  // this zone
  PcapPut32(h, 0);  // accuracy of time stamps
  PcapPut32(h, snaplen);
  PcapPut32(h, kLinktypeRaw);
  return h;
}

// One record's header (time, bytes kept, bytes on the wire) into its 16 bytes at to.
inline void SetPcapRecordHeader(uint8_t* to, int64_t sec, int64_t usec, uint32_t kept,
                                uint32_t wire) {
  const uint32_t fields[4] = {static_cast<uint32_t>(sec), static_cast<uint32_t>(usec), kept, wire};
  std::memcpy(to, fields, sizeof fields);
}

// Appends one record: its header (time, bytes kept, bytes on the wire) and the kept bytes.
inline void AppendPcapRecord(std::string& out, int64_t sec, int64_t usec, const uint8_t* data,
                             uint32_t kept, uint32_t wire) {
  PcapPut32(out, static_cast<uint32_t>(sec));
  PcapPut32(out, static_cast<uint32_t>(usec));
  PcapPut32(out, kept);
  PcapPut32(out, wire);
  out.append(reinterpret_cast<const char*>(data), kept);
}

}  // namespace veltrane::packettrace
