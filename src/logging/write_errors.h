#pragma once
// Whether the log file can still be written, for the host's health checks.

namespace veltrane::logging {

// The errno of the latest failed write to the log (ENOSPC on a full disk); 0 once a line was
// written again.
int LogWriteError();

}  // namespace veltrane::logging
