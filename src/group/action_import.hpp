#pragma once
// The action record of earlier versions: JSON-lines files in the account folder
// ("操作记录.jsonl", the rotated "操作记录.jsonl.1", ".2" … older), one entry a line and the
// result of an entry as a later short line {"n":…,"group":…,"result":…}. They are imported
// into the database once, every entry with its number, oldest file first, in one
// transaction; then each file is renamed aside ("操作记录.jsonl.1.imported"), never deleted.
// Damaged and cut-short lines are skipped and counted.

#include <cstddef>
#include <filesystem>

#include "base/error.hpp"
#include "group/action_store.hpp"

namespace orvinex::group {

struct ActionImport {
    std::size_t files = 0;    // files imported (and renamed aside)
    std::size_t entries = 0;  // entry lines read
    std::size_t skipped = 0;  // lines that could not be read
};

// Imports the old files of the account folder, when there are any.
Result<ActionImport> importActionFiles(ActionStore& store, const std::filesystem::path& accountFolder);

// The name a file imported is kept under: "<name>.imported", or "<name>.imported-2" … when taken.
std::filesystem::path importedName(const std::filesystem::path& file);

}  // namespace orvinex::group
