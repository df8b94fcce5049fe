#pragma once
// The process's one subscription of SIGINT and SIGTERM.
//
// One handler serves the whole process and hands each signal to the receiver that is current
// when it arrives: the receiver routed last (the controller loop takes over from the embedded
// device once it runs). The handler writes the signal number, as an 8-byte integer, to the
// receiver's descriptor (an eventfd or a pipe). A signal that the current receiver does not take,
// or that comes with no receiver, gets its default action. A receiver routed with `once` takes
// only the first signal: the handler then restores the default actions, so a second SIGINT or
// SIGTERM ends the process the usual way while it shuts down.
namespace veltrane::interrupts {

struct Receiver {
  int fd = -1;
  bool takesInterrupt = true;  // SIGINT
  bool takesTerminate = true;  // SIGTERM
  bool once = false;
};

// Makes `r` the current receiver and (re)installs the handler for both signals.
void Route(const Receiver& r);
// Forgets the receiver of `fd` if it is the current one; signals then get their default action.
// Once it returns no handler writes to `fd` any more, so its owner may close it. Every owner
// calls it before closing, also when a later receiver took over.
void Unroute(int fd);

}  // namespace veltrane::interrupts
