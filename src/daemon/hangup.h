#pragma once
// SIGHUP reopens the daemon's log files, after logrotate has moved them away. The handler only
// writes a byte to a pipe; a task of its own reopens the files outside the signal handler.
namespace veltrane::daemon {

// Subscribes SIGHUP for the rest of the process. Call once, before other tasks start, so that
// a SIGHUP never finds the default action (which would end the daemon).
void ReopenLogsOnHangup();

}  // namespace veltrane::daemon
