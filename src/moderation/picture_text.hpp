#pragma once
// The text of a chat picture for the word matching, read with the preparations realistic
// ad pictures need: small text scaled up and huge pictures down, an adaptive threshold (busy
// backgrounds, light text on colour), an inverted pass, and the page segmentation chosen by
// the picture's shape (a banner is one line, a phone screenshot a column, anything else a
// block; then scattered text). Each pass's text is offered as soon as it is read; reading
// stops at the first text taken, or when the time budget is spent before the next pass.

#include <chrono>
#include <functional>
#include <string>

#include "platform/image.hpp"
#include "platform/ocr.hpp"

namespace orvinex::moderation {

// Offered each pass's text; true ends the reading (a hit).
using TextTaken = std::function<bool(const std::string& text)>;

// True when `taken` took a text.
bool readPictureText(platform::OcrEngine& engine, const platform::Image& img, std::chrono::milliseconds budget,
                     const TextTaken& taken);

// The preparations, for tests and the benchmark.
platform::GrayImage fitForReading(const platform::GrayImage& g);
platform::GrayImage adaptiveThreshold(const platform::GrayImage& g, bool invert);
platform::TextLayout layoutOf(int width, int height);

}  // namespace orvinex::moderation
