#pragma once
// Waiting on a condition in tests: poll until it holds or the time runs out.

#include <chrono>
#include <functional>

namespace orvinex::test {

// Polls a condition until it holds or the time runs out; the condition's last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace orvinex::test
