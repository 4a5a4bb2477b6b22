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
// Writes a JPEG card as name (".jpg") and, decoded from those bytes, a PNG beside it
// (name with ".png"), for viewers that show PNG only.
std::filesystem::path writeJpegOutput(std::string_view name, std::string_view jpeg);

}  // namespace orvinex::test
