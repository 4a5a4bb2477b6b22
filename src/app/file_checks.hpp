#pragma once
// Start-up checks of the files the operator's settings live in: a file that exists but
// cannot be used is kept aside before anything could write over it, files with secrets are
// narrowed to 0600, and a data folder that cannot be written is reported.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace orvinex::app {

// A file that exists and could not be read or parsed (`why`): its bytes are copied to
// "<name>.bad-<time>" when they can be read, and an ERROR line under `tag` says where the
// copy is and that the file is not written over until `untilWhat` happens.
void reportDamaged(const std::filesystem::path& file, std::string_view tag, std::string_view why,
                   std::string_view untilWhat, const platform::Clock& clock);
// Whether a file exists but cannot be used (read or parsed) as JSON.
bool existsButUnusable(const std::filesystem::path& file);
// A file holding secrets that others may read is narrowed to 0600, and the log says so.
void tightenSecretFile(const std::filesystem::path& file);
// The name of the only folder inside `root`; none when it holds more or none.
std::optional<std::string> onlySubfolder(const std::filesystem::path& root);
// A folder the program cannot write into is reported at ERROR (changes would be lost).
void checkWritable(const std::filesystem::path& dir);

}  // namespace orvinex::app
