#pragma once
// What the demo group keeps between runs, beside the engine's own files in the demo folder:
// its members and everyone it has seen, with the next QQ number to hand out, so a newcomer
// never gets the number (and with it the card, the check-ins …) of an earlier member.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "demo/demo_group.hpp"

namespace orvinex::demo {

inline constexpr std::string_view kDemoStateFile = "demo-group.json";

struct DemoState {
    std::vector<DemoMember> members;  // mutes are not kept
    std::map<int64_t, std::string> strangers;
    int64_t nextUser = 0;
};

// The state as the file holds it (JSON text).
std::string demoStateText(const DemoState& state);
// The file's state; nullopt when there is no file; an error when it cannot be read or decoded.
Result<std::optional<DemoState>> loadDemoState(const std::filesystem::path& file);
// The highest N of the files "<prefix>N.<ext>" in the folder; 0 when there are none.
std::size_t highestImageNumber(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace orvinex::demo
