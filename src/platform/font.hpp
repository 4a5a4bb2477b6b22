#pragma once
// TrueType text: a font file loaded through FreeType, glyph advances in 1/64 pixel, and
// glyphs drawn onto an RGBA image with straight-alpha blending; plus the search for an
// installed font that covers Chinese (fontconfig). Sizes are pixels: the rasteriser runs
// at 72 dots per inch with the point size equal to the pixel size.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/canvas.hpp"
#include "platform/image.hpp"

namespace orvinex::platform {

class Font {
public:
    // Loads face `index` of a font file (TrueType, OpenType or a collection).
    static Result<std::shared_ptr<Font>> load(const std::filesystem::path& file, long index = 0);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // Whether the font has a glyph for the code point.
    bool covers(char32_t cp) const;
    // The glyph's advance at `size` pixels, in 1/64 pixel.
    long advance26(char32_t cp, int size) const;
    // Draws the text with its baseline origin at (x, y), clipped to the image. Each glyph
    // advances the pen by its advance rounded to whole pixels, as measured by the caller.
    // Code points without a glyph advance the pen without drawing.
    void draw(Image& img, std::string_view utf8, int x, int y, int size, Rgba colour) const;

    const std::filesystem::path& file() const { return file_; }
    std::string family() const;

    struct Impl;

private:
    Font() = default;
    std::unique_ptr<Impl> impl_;
    std::filesystem::path file_;
};

struct FontFace {
    std::filesystem::path file;
    long index = 0;
    std::string family;
};

// Installed fonts that cover Chinese: first the best match of each named family (only when
// the match really covers Chinese, since fontconfig always answers with some font), then
// every other installed font with Chinese coverage. No duplicates.
std::vector<FontFace> chineseFonts(const std::vector<std::string>& preferredFamilies);

}  // namespace orvinex::platform
