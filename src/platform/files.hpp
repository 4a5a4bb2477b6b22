#pragma once
// Files: whole-file reads, and whole-file writes through a temporary file in the same
// folder that is flushed and renamed over the old one, so a crash never leaves half a file.

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvinex::platform {

namespace fs = std::filesystem;

constexpr fs::perms kPublicFile = fs::perms(0644);
constexpr fs::perms kSecretFile = fs::perms(0600);

Result<std::string> readFile(const fs::path& path);
// Writes the whole file atomically with the given permission bits: the data is synced
// before the rename and the folder after it, so success means the new file is on disk.
// A failure of the folder sync is reported although the new file is already in place.
Result<> writeFileAtomic(const fs::path& path, std::string_view data, fs::perms perms = kPublicFile);
// Creates a folder and all missing parents with permission bits 0755.
Result<> ensureDir(const fs::path& path);
// A name beside `file` that does not exist yet: "<name>.bad-<YYYYmmdd-HHMMSS>[-n]".
fs::path asideName(const fs::path& file, const std::tm& when);
// Keeps the bytes of a file that could not be used beside it, under asideName; its path.
Result<fs::path> keepAside(const fs::path& file, std::string_view bytes, const std::tm& when,
                           fs::perms perms = kSecretFile);
// Narrows a file's permission bits to 0600 when they give anyone else access; whether they
// were changed. A missing file is left alone.
Result<bool> restrictToOwner(const fs::path& file);
// Whether a new file can be written into `dir` now: one is written and removed again.
Result<> probeWritable(const fs::path& dir);
// Whether `path` (made absolute and normalised) lies inside `base`.
bool isInside(const fs::path& base, const fs::path& path);

// The user's own folder for `app`'s data: $XDG_DATA_HOME/<app>, else ~/.local/share/<app>;
// empty when neither variable names an absolute folder.
fs::path userDataDir(std::string_view app);

// Folder of the running executable; "." when it cannot be determined.
fs::path exeDir();
// Path of the running executable; empty when it cannot be determined.
fs::path exePath();

}  // namespace orvinex::platform
