#pragma once
// Membership in the number lists of the configuration (masters, black and white lists …).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvinex {

inline bool listed(const std::vector<int64_t>& list, int64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// An absent list holds nobody.
inline bool listed(const std::optional<std::vector<int64_t>>& list, int64_t id) { return list && listed(*list, id); }

}  // namespace orvinex
