#pragma once
// QR-code reading over the barcode library, in its thorough (try-harder) mode.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/image.hpp"

namespace orvinex::platform {

// The library's detector weighs every triple of finder-pattern candidates (the squares in
// a code's corners), so its work grows with the cube of their number: a picture strewn
// with a few thousand finder-like squares keeps it busy for minutes. Pictures with more
// candidates than this are not read (no code found); thirty codes side by side still are.
inline constexpr std::size_t kMaxFinderCandidates = 100;

// How the reader splits the picture into dark and light: by the luminance around each
// pixel (the default; best for uneven light), by one threshold from the whole picture's
// histogram (better for blurred codes), or at the middle grey.
enum class QrBinarizer { LocalAverage, GlobalHistogram, FixedThreshold };

// The text of a QR code found in the picture, or nothing. Only QR codes are looked for.
// Never throws.
std::optional<std::string> readQr(const GrayView& picture, QrBinarizer binarizer = QrBinarizer::LocalAverage);
std::optional<std::string> readQr(const Image& picture);

// Finder-pattern candidates in the picture, counted the way the detector finds them:
// dark-light-dark-light-dark runs of 1:1:3:1:1 across every third row, confirmed down
// the column through their middle, one per square. Counting stops at `stopAt`.
std::size_t finderCandidates(const GrayView& picture, std::size_t stopAt);

}  // namespace orvinex::platform
