#pragma once
// Replacing a file as one step.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace veltrane::core {

// Replaces `target` with `data` so that a reader sees either the old or the new file, never a
// part of it, and the new one survives a crash. The new file gets `mode`; a symlink at target
// keeps pointing at the file it names.
Error ReplaceFileAtomically(std::string target, std::string_view data, mode_t mode);

}  // namespace veltrane::core
