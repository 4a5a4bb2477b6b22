#pragma once
// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick, released at once),
// for a program under test that must be told its port before it listens.

#include <cstdint>

namespace orvinex::test {

uint16_t freePort();

}  // namespace orvinex::test
