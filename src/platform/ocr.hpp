#pragma once
// Text in pictures, read by Tesseract (the chi_sim and eng models of Debian's tesseract-ocr
// packages). One engine holds its loaded models and reads one picture at a time: a pool of
// workers keeps one engine each. Feature code never sees Tesseract.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "platform/image.hpp"

namespace orvinex::platform {

// How the text of a picture is laid out, for the page segmentation.
enum class TextLayout {
    Block,       // a block of text (a poster, a card)
    Column,      // a column of lines of several sizes (a phone screenshot)
    Line,        // one line (a banner)
    Sparse,      // scattered text (a busy picture)
};

class OcrEngine {
public:
    // Loads the models ("chi_sim+eng"); an error when Tesseract or its data is missing.
    static Result<std::unique_ptr<OcrEngine>> load(const std::string& languages = "chi_sim+eng");
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // The text of an 8-bit grey picture.
    std::string read(const GrayImage& img, TextLayout layout);

private:
    struct Impl;
    explicit OcrEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvinex::platform
