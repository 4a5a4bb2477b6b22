/*
 * Tries the condition at once, then about every 2 ms.
 */
#include "support/wait.hpp"

#include <thread>

namespace orvinex::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // One more try after the deadline, for a condition that came true since the check above.
        if (std::chrono::steady_clock::now() >= until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace orvinex::test
