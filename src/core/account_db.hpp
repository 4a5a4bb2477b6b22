#pragma once
// The account's database ("orvinex.db" in the account folder, beside pending.json): the
// records that grow without bound and are read by index live there, each store in tables
// of its own. Today: the action record (group/action_store, tables `actions` and
// `action_groups`).
//
// How another store gets a table in it:
//  1. Open a connection of its own with openAccountDb(folder) (connections share the file:
//     WAL mode, a writer waits for another one a few seconds). Open it again when the
//     account folder changes (an account switch).
//  2. Call platform::migrateSchema(db, "<store>", kSteps) once after opening, where kSteps
//     is the store's list of SQL steps (CREATE TABLE …, CREATE INDEX …); a later version
//     appends a step, never changes one that shipped. Name the tables after the store.
//  3. Keep the event worker off the disk: queue writes in memory and write them in batches,
//     one transaction each, from a platform::WriterThread; read with prepared statements.
// The group and configuration files stay JSON files.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "platform/sqlite_db.hpp"

namespace orvinex::core {

inline constexpr std::string_view kAccountDbFile = "orvinex.db";

// Opens the account folder's database, creating the folder and the file when missing.
Result<platform::SqliteDb> openAccountDb(const std::filesystem::path& accountFolder);

}  // namespace orvinex::core
