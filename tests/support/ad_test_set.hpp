#pragma once
// A test set of ads and ordinary items for the content checks, made on the spot from a seed
// (another seed gives a held-out set of the same kinds): pictures with ad sentences in
// several fonts, sizes, grounds, rotations and noise; copies (rescaled, re-encoded, noisy) of
// pictures marked as ads; ad words written with other characters of the same sound;
// forwarded bundles holding an ad as text or as a card. Ordinary items: chat pictures with
// everyday sentences, photos and memes without text, chat screenshots, everyday sentences
// holding words that sound like ad words but share no character with them, and forwarded
// chat. Pictures are drawn when asked for, so a set of hundreds costs almost nothing to hold.

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/image.hpp"
#include "platform/pinyin.hpp"
#include "support/text_pictures.hpp"

namespace orvinex::test {

enum class ItemKind {
    AdPicture,         // a picture with an ad sentence
    AdPictureCopy,     // a copy of a picture marked as an ad
    AdSoundAlike,      // an ad word written with characters of the same sound
    AdForward,         // a forwarded bundle with an ad among chat
    ChatPicture,       // a picture with everyday sentences
    Photo,             // a photo or meme without text
    ChatScreenshot,    // a phone screenshot of a chat
    SoundSharingText,  // an everyday sentence sounding like an ad word, sharing no character
    ChatForward,       // a forwarded bundle of chat
};

std::string_view kindName(ItemKind k);
bool isAdKind(ItemKind k);
bool isPictureKind(ItemKind k);

struct TestItem {
    ItemKind kind = ItemKind::ChatPicture;
    std::string text;     // the message (sound texts), the picture's text, or the ad of a bundle
    TextPicture picture;  // pictures with text
    int marked = -1;      // copies: the index of the marked picture
    int variant = 0;      // copies: which change was made
    uint32_t photoSeed = 0;
    Json bundle;  // forwards: get_forward_msg's answer
};

struct AdTestSet {
    std::vector<TestItem> items;
    std::vector<TextPicture> marked;  // the pictures an admin marked as ads
};

struct AdTestSetSources {
    std::vector<std::string> adWords;     // the word list the checks use
    std::vector<std::string> chatLines;   // everyday chat
    const platform::PinyinTable* pinyin = nullptr;  // for sound-alike texts (none without)
};

// The shipped word list and chat corpus (bench/data/ad_words.txt, chat_corpus.txt) and the
// installed pinyin readings.
AdTestSetSources shippedSources();

// `perKind` scales the counts: 1.0 gives at least 200 ads and 200 ordinary items.
AdTestSet makeAdTestSet(const AdTestSetSources& src, uint32_t seed, double perKind = 1.0);

// The picture of a picture item (empty for the other kinds, or without Chinese fonts).
platform::Image pictureOf(const AdTestSet& set, const TestItem& item);

// Everyday characters (those of `lines`) with a single reading, by that reading.
using Homophones = std::map<platform::Syllable, std::vector<char32_t>>;
Homophones homophonesOf(const std::vector<std::string>& lines, const platform::PinyinTable& table);

// The word written as spammers do, with other characters of the same first reading; the
// character at `keep` stays as it is (keep < 0: every character that has a homophone
// changes). A character without an everyday homophone stays too.
std::string soundAlike(std::string_view word, const platform::PinyinTable& table, const Homophones& homophones,
                       std::mt19937& rng, int keep);

}  // namespace orvinex::test
