#pragma once
// The stores that live in the active account's data folder and move with it.

#include <filesystem>

namespace orvinex::core {

class ManagedStore {
public:
    virtual ~ManagedStore() = default;
    // Starts the flush loop.
    virtual void Start() = 0;
    // Stops the flush loop (idempotent).
    virtual void Stop() = 0;
    // Writes everything pending now.
    virtual void flush() = 0;
    // Points the store at another folder: empties it and loads that folder.
    virtual void repoint(const std::filesystem::path& dir) = 0;
};

}  // namespace orvinex::core
