#pragma once

namespace veltrane::daemon {
// The process entry of veltraned: command line, start sequence, main driver.
int Run(int argc, char** argv);
}  // namespace veltrane::daemon
