/*
 * Saves bytes under an output folder that is looked up, and created if absent, on each call, so a
 * changed environment variable takes effect at once.
 */
#include "support/test_output.hpp"

#include <cstdlib>
#include <fstream>

#include "platform/image.hpp"
#include "support/images.hpp"

namespace orvinex::test {

std::filesystem::path outputDir() {
    std::filesystem::path dir;
    if (const char* env = std::getenv("ORVINEX_TEST_OUTPUT"); env && *env) dir = env;
    else dir = std::filesystem::path(ORVINEX_BUILD_DIR) / "test-output";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::filesystem::path writeOutput(std::string_view name, std::string_view bytes) {
    const auto file = outputDir() / std::string(name);
    // A file left by an earlier run under the same name is overwritten.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::filesystem::path writeJpegOutput(std::string_view name, std::string_view jpeg) {
    auto file = writeOutput(name, jpeg);
    // Bytes that do not decode leave just the JPEG; otherwise card.jpg gets card.png as its
    // companion.
    if (auto img = platform::decodeImage(jpeg)) {
        auto png = file;
        png.replace_extension(".png");
        writeOutput(png.filename().string(), encodePng(*img));
    }
    return file;
}

}  // namespace orvinex::test
