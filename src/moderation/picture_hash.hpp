#pragma once
// The perceptual hash of a picture (64 bits): the picture in grey, shrunk to 32 × 32 cells by
// their mean brightness, then one bit for each of the 8 × 8 lowest frequencies of its cosine
// transform (above their median or not). Re-encoding, rescaling and a little noise move a
// few bits; another picture differs in about half of them, and two screenshots of the same
// app with other text in 18 or more (a difference hash of 9 × 8 cells put those within 10).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image.hpp"

namespace orvinex::moderation {

// Pictures whose hashes differ in at most this many bits count as the same picture.
inline constexpr int kSamePictureBits = 10;

uint64_t pictureHash(const platform::Image& img);
// The number of bits in which two hashes differ.
int hashDistance(uint64_t a, uint64_t b);
// 16 lower-case hexadecimal digits, and back (nothing for anything else).
std::string hashText(uint64_t h);
std::optional<uint64_t> parseHashText(std::string_view text);

}  // namespace orvinex::moderation
