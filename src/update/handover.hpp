#pragma once
// The end of an update on Linux: after the program has shut down, the checked new file
// takes the executable's place (by rename, keeping the executable's mode) and is started in
// this process (exec) with the same arguments and working folder. When it cannot be
// started, the old file is put back and started again.

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace orvinex::update {

// Asks for the hand-over to `newFile` once the program has shut down; the caller then
// triggers the normal shutdown (main sends itself SIGTERM).
void requestHandOver(const std::filesystem::path& newFile);
// The file asked for, if any.
std::optional<std::filesystem::path> handOverRequested();

// Replaces `exe` by `newFile` and executes it with argv. Returns only on failure, after
// trying to start the restored old program: the error says what went wrong. The old
// executable is kept as exe + ".old" until the next update.
Error replaceAndExec(const std::filesystem::path& exe, const std::filesystem::path& newFile, char** argv);

}  // namespace orvinex::update
