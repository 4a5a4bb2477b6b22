#pragma once
// Pictures with text drawn into them, as ads and chat pictures are made: several fonts and
// sizes, plain, gradient, coloured (light text), busy (photo-like) and phone-screenshot
// backgrounds, a slight rotation and noise. For the picture-text tests and benchmark.

#include <cstdint>
#include <string>

#include "platform/image.hpp"

namespace orvinex::test {

enum class TextGround { Plain, Gradient, Colour, Busy, Screenshot };

struct TextPicture {
    std::string text;  // lines split by "\n"
    int width = 640;
    int height = 360;
    int size = 40;       // pixels
    int font = 0;        // index among the installed Chinese fonts
    TextGround ground = TextGround::Plain;
    double degrees = 0;  // rotation of the whole picture
    int noise = 0;       // 0-255: the largest change of a pixel by noise
    uint32_t seed = 1;
};

// Nothing (an empty image) when no Chinese font is installed.
platform::Image drawTextPicture(const TextPicture& p);
// The number of installed fonts that cover Chinese.
int chineseFontCount();

}  // namespace orvinex::test
