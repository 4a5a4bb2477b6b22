#pragma once
// Where tests put what a person should look at (rendered cards, screenshots):
// $ORVINEX_TEST_OUTPUT when set, else "test-output" in the build folder. Created on demand.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvinex::test {

std::filesystem::path outputDir();
// Writes bytes to outputDir()/name and returns the path.
std::filesystem::path writeOutput(std::string_view name, std::string_view bytes);

}  // namespace orvinex::test
