#pragma once
// Whether a TUN write delivers a burst of datagrams: then the writing thread writes it in pieces
// and gives up its processor after each (LinuxTun::Write).
//
// The kernel delivers what we write to the TUN before the write returns, and wakes the reading
// application on the writer's processor (a synchronous wake-up). The application then waits
// until the writer blocks or its time slice ends. A datagram socket has no flow control: with
// the default receive buffer (about 90 datagrams of 1400 bytes), the next few bursts overflow it
// while the application waits, and the datagrams are lost. TCP has flow control and loses
// nothing this way, and giving up the processor after its bursts only costs throughput, so only
// UDP counts.
#include <cstddef>
#include <cstdint>
#include <span>

namespace veltrane::wg {

// The UDP datagrams in one write from which on the writer yields.
inline constexpr size_t kDatagramBurst = 8;
// The packets of a burst per write: one write stays well within a default receive buffer, and
// the writer yields between writes.
inline constexpr size_t kDatagramPiece = 32;

// True when packets (each an IP packet behind offset bytes of headroom) hold at least
// kDatagramBurst UDP datagrams.
bool IsDatagramBurst(std::span<const std::span<uint8_t>> packets, size_t offset);

}  // namespace veltrane::wg
