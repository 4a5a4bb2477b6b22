#include "support/ad_test_set.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include "base/strings.hpp"
#include "core/keyword_match.hpp"
#include "core/text_fold.hpp"
#include "support/images.hpp"

namespace orvinex::test {

namespace {
// Ad sentences as ads are written around their words.
constexpr std::string_view kAdSentences[] = {
    "{}\n名额有限 先到先得", "限时福利：{}", "{}\n每天轻松赚500+", "想赚零花钱？{}", "{}！\n详情咨询",
    "新人专享 {}", "{}\n不收任何费用", "【福利】{}\n速来", "宝妈学生都能做\n{}", "{}\n点击头像了解",
};
// Around a sound-alike ad word in a message.
constexpr std::string_view kSoundSentences[] = {
    "快来{}吧", "{}，每天都有", "想要的{}", "有需要的{}哦", "{}！！！", "姐妹们{}", "{}了解一下",
};

TestItem itemOf(ItemKind kind, std::string text = {}) {
    TestItem item;
    item.kind = kind;
    item.text = std::move(text);
    return item;
}

std::string fill(std::string_view pattern, std::string_view word) {
    std::string out(pattern);
    const auto at = out.find("{}");
    return at == std::string::npos ? out : out.replace(at, 2, word);
}

template <class T>
const T& pick(const std::vector<T>& v, std::mt19937& rng) {
    return v[rng() % v.size()];
}
template <class T, std::size_t N>
const T& pick(const T (&v)[N], std::mt19937& rng) {
    return v[rng() % N];
}

int codePointCount(std::string_view s) { return static_cast<int>(codePoints(s).size()); }

// The largest size (from `wanted` down) at which every line fits the width.
int fittingSize(const std::string& text, int width, int wanted) {
    int longest = 1;
    for (const auto& line : splitAny(text, {"\n"})) longest = std::max(longest, codePointCount(line));
    return std::clamp((width - wanted) / longest, 12, wanted);
}

// A picture of the text with the look chosen from the seed.
TextPicture looks(std::string text, std::mt19937& rng, bool ad) {
    TextPicture p;
    static constexpr TextGround kAdGrounds[] = {TextGround::Plain, TextGround::Gradient, TextGround::Colour,
                                                TextGround::Busy, TextGround::Screenshot};
    static constexpr TextGround kChatGrounds[] = {TextGround::Plain, TextGround::Plain, TextGround::Gradient,
                                                  TextGround::Busy, TextGround::Colour};
    p.ground = ad ? pick(kAdGrounds, rng) : pick(kChatGrounds, rng);
    static constexpr std::pair<int, int> kShapes[] = {{640, 360}, {480, 480}, {800, 450}, {540, 720}, {400, 300}};
    std::tie(p.width, p.height) = pick(kShapes, rng);
    p.size = fittingSize(text, p.width, 24 + static_cast<int>(rng() % 33));
    p.font = static_cast<int>(rng() % 8);
    p.degrees = (static_cast<int>(rng() % 61) - 30) / 10.0;  // -3° to 3°
    p.noise = static_cast<int>(rng() % 4) * 8;               // none to 24
    p.seed = rng();
    p.text = std::move(text);
    return p;
}

std::string chatLines(const std::vector<std::string>& lines, std::mt19937& rng, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "\n" : "") + pick(lines, rng);
    return out;
}

Json textMessage(const std::string& text) {
    return Json{{"sender", {{"nickname", "群友"}}},
                {"message", Json::array({{{"type", "text"}, {"data", {{"text", text}}}}})}};
}

// A shared card whose title is the ad (or an everyday line).
Json cardMessage(const std::string& title, const std::string& desc) {
    const Json card{{"app", "com.tencent.structmsg"},
                    {"prompt", "[分享]" + title},
                    {"meta", {{"news", {{"title", title}, {"desc", desc}}}}}};
    return Json{{"sender", {{"nickname", "群友"}}},
                {"message", Json::array({{{"type", "json"}, {"data", {{"data", card.dump()}}}}})}};
}

Json forward(const std::vector<std::string>& chat, std::mt19937& rng, const std::string* ad, bool asCard) {
    Json messages = Json::array();
    const int n = 3 + static_cast<int>(rng() % 5);
    const int adAt = static_cast<int>(rng() % n);
    for (int i = 0; i < n; ++i) {
        if (ad && i == adAt) messages.push_back(asCard ? cardMessage(*ad, pick(chat, rng)) : textMessage(*ad));
        else if (!ad && asCard && i == adAt) messages.push_back(cardMessage(pick(chat, rng), pick(chat, rng)));
        else messages.push_back(textMessage(pick(chat, rng)));
    }
    return Json{{"messages", std::move(messages)}};
}

// Words of three syllables or more, the ones matched by sound.
std::vector<std::string> soundWords(const AdTestSetSources& src) {
    std::vector<std::string> out;
    if (!src.pinyin) return out;
    for (const auto& w : src.adWords) {
        std::size_t n = 0;
        for (char32_t c : core::foldText(w)) n += src.pinyin->readings(c).empty() ? 0 : 1;
        if (n >= 3) out.push_back(w);
    }
    return out;
}

bool sharesCharacter(std::string_view a, std::string_view b) {
    const auto x = codePoints(a);
    for (char32_t c : codePoints(b))
        if (std::find(x.begin(), x.end(), c) != x.end()) return true;
    return false;
}

struct Counts {
    int adPictures, copies, soundAds, adForwards, chatPictures, photos, screenshots, soundSharing, chatForwards;
};

Counts countsFor(double k) {
    auto n = [k](int base) { return std::max(1, static_cast<int>(base * k)); };
    return {n(110), n(30), n(40), n(30), n(90), n(30), n(40), n(40), n(20)};
}

void addSoundItems(const AdTestSetSources& src, const Counts& c, std::mt19937& rng, AdTestSet& set) {
    const auto words = soundWords(src);
    if (words.empty()) return;
    const Homophones same = homophonesOf(src.chatLines, *src.pinyin);
    for (int made = 0, tries = 0; made < c.soundAds && tries < 50 * c.soundAds; ++tries) {
        const std::string& w = pick(words, rng);
        const std::string written = soundAlike(w, *src.pinyin, same, rng, static_cast<int>(rng() % codePointCount(w)));
        if (written == w) continue;  // no everyday homophone: the plain matching's case
        set.items.push_back(itemOf(ItemKind::AdSoundAlike, fill(pick(kSoundSentences, rng), written)));
        ++made;
    }
    for (int made = 0, tries = 0; made < c.soundSharing && tries < 50 * c.soundSharing; ++tries) {
        const std::string& w = pick(words, rng);
        const std::string written = soundAlike(w, *src.pinyin, same, rng, -1);
        if (sharesCharacter(written, w)) continue;
        const std::string& line = pick(src.chatLines, rng);
        set.items.push_back(itemOf(ItemKind::SoundSharingText, rng() % 2 ? line + written : written + line));
        ++made;
    }
}
}  // namespace

std::string_view kindName(ItemKind k) {
    switch (k) {
        case ItemKind::AdPicture: return "ad_picture";
        case ItemKind::AdPictureCopy: return "ad_picture_copy";
        case ItemKind::AdSoundAlike: return "ad_sound_alike";
        case ItemKind::AdForward: return "ad_forward";
        case ItemKind::ChatPicture: return "chat_picture";
        case ItemKind::Photo: return "photo";
        case ItemKind::ChatScreenshot: return "chat_screenshot";
        case ItemKind::SoundSharingText: return "sound_sharing_text";
        case ItemKind::ChatForward: return "chat_forward";
    }
    return "?";
}

bool isAdKind(ItemKind k) { return k <= ItemKind::AdForward; }

bool isPictureKind(ItemKind k) {
    return k == ItemKind::AdPicture || k == ItemKind::AdPictureCopy || k == ItemKind::ChatPicture ||
           k == ItemKind::Photo || k == ItemKind::ChatScreenshot;
}

Homophones homophonesOf(const std::vector<std::string>& lines, const platform::PinyinTable& table) {
    std::set<char32_t> common;
    for (const auto& line : lines)
        for (char32_t c : codePoints(line)) common.insert(c);
    Homophones m;
    for (char32_t c : common)
        if (auto r = table.readings(c); r.size() == 1) m[r[0]].push_back(c);
    return m;
}

std::string soundAlike(std::string_view word, const platform::PinyinTable& table, const Homophones& homophones,
                       std::mt19937& rng, int keep) {
    const std::vector<char32_t> cps = codePoints(word);
    std::string out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        auto r = table.readings(c);
        auto found = r.empty() ? homophones.end() : homophones.find(r[0]);
        if (static_cast<int>(i) != keep && found != homophones.end()) {
            const auto& same = found->second;
            for (int tries = 0; tries < 8 && same.size() > 1; ++tries)
                if (char32_t other = same[rng() % same.size()]; other != cps[i]) {
                    c = other;
                    break;
                }
        }
        appendUtf8(out, c);
    }
    return out;
}

AdTestSetSources shippedSources() {
    auto lines = [](const char* name) {
        std::ifstream in(std::string(ORVINEX_BENCH_DATA_DIR) + "/" + name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    };
    return {lines("ad_words.txt"), lines("chat_corpus.txt"), platform::PinyinTable::shared()};
}

AdTestSet makeAdTestSet(const AdTestSetSources& given, uint32_t seed, double perKind) {
    std::mt19937 rng(seed);
    // Everyday lines the word list already catches as a text message ("QQ音乐") would only
    // measure the list again: the ordinary items are made of the others.
    AdTestSetSources src = given;
    const core::WordMatcher words({}, src.adWords);
    std::erase_if(src.chatLines, [&](const std::string& line) { return !words.match(line).word.empty(); });
    const Counts c = countsFor(perKind);
    AdTestSet set;
    for (int i = 0; i < c.adPictures; ++i) {
        std::string text = fill(pick(kAdSentences, rng), pick(src.adWords, rng));
        TestItem item = itemOf(ItemKind::AdPicture, text);
        item.picture = looks(std::move(text), rng, true);
        set.items.push_back(std::move(item));
    }
    const int marks = std::max(1, c.copies / 3);
    for (int i = 0; i < marks; ++i) {
        TextPicture p = looks(fill(pick(kAdSentences, rng), pick(src.adWords, rng)), rng, true);
        p.ground = TextGround::Busy;
        p.noise = 0;
        set.marked.push_back(std::move(p));
    }
    for (int i = 0; i < c.copies; ++i) {
        TestItem item = itemOf(ItemKind::AdPictureCopy);
        item.marked = i % marks;
        item.variant = i / marks % 3;
        item.text = set.marked[item.marked].text;
        set.items.push_back(std::move(item));
    }
    addSoundItems(src, c, rng, set);
    for (int i = 0; i < c.adForwards; ++i) {
        std::string ad = fill(pick(kAdSentences, rng), pick(src.adWords, rng));
        TestItem item = itemOf(ItemKind::AdForward, ad);
        item.bundle = forward(src.chatLines, rng, &ad, i % 2 == 1);
        set.items.push_back(std::move(item));
    }
    for (int i = 0; i < c.chatPictures; ++i) {
        std::string text = chatLines(src.chatLines, rng, 1 + static_cast<int>(rng() % 3));
        TestItem item = itemOf(ItemKind::ChatPicture, text);
        item.picture = looks(std::move(text), rng, false);
        set.items.push_back(std::move(item));
    }
    for (int i = 0; i < c.photos; ++i) {
        TestItem item = itemOf(ItemKind::Photo);
        item.photoSeed = rng();
        set.items.push_back(std::move(item));
    }
    for (int i = 0; i < c.screenshots; ++i) {
        std::string text = chatLines(src.chatLines, rng, 4 + static_cast<int>(rng() % 4));
        TestItem item = itemOf(ItemKind::ChatScreenshot, text);
        item.picture = looks(std::move(text), rng, false);
        item.picture.ground = TextGround::Screenshot;
        item.picture.width = 360 + static_cast<int>(rng() % 2) * 360;
        item.picture.height = item.picture.width * 2;
        item.picture.size = fittingSize(item.picture.text, item.picture.width, 18 + static_cast<int>(rng() % 12));
        set.items.push_back(std::move(item));
    }
    for (int i = 0; i < c.chatForwards; ++i) {
        TestItem item = itemOf(ItemKind::ChatForward);
        item.bundle = forward(src.chatLines, rng, nullptr, i % 2 == 1);
        set.items.push_back(std::move(item));
    }
    return set;
}

namespace {
// A copy as it comes back into a chat: shrunk, enlarged with noise, or cut at the edges.
platform::Image changedCopy(const platform::Image& img, int variant, uint32_t seed) {
    switch (variant) {
        case 0: return platform::scaleBilinear(img, img.width * 3 / 4, img.height * 3 / 4);
        case 1: {
            platform::Image big = platform::scaleBilinear(img, img.width * 5 / 4, img.height * 5 / 4);
            std::mt19937 rng(seed);
            for (std::size_t i = 0; i < big.pixels.size(); ++i)
                if (i % 4 != 3) big.pixels[i] = static_cast<uint8_t>(std::clamp(big.pixels[i] + static_cast<int>(rng() % 17) - 8, 0, 255));
            return big;
        }
        default: {
            const int mx = img.width / 40, my = img.height / 40;
            platform::Image cut(img.width - 2 * mx, img.height - 2 * my);
            for (int y = 0; y < cut.height; ++y) std::copy_n(img.at(mx, y + my), cut.width * 4, cut.at(0, y));
            return cut;
        }
    }
}
}  // namespace

platform::Image pictureOf(const AdTestSet& set, const TestItem& item) {
    switch (item.kind) {
        case ItemKind::AdPicture:
        case ItemKind::ChatPicture:
        case ItemKind::ChatScreenshot: return drawTextPicture(item.picture);
        case ItemKind::AdPictureCopy:
            return changedCopy(drawTextPicture(set.marked[item.marked]), item.variant, set.marked[item.marked].seed);
        case ItemKind::Photo: return photoLike(480 + static_cast<int>(item.photoSeed % 4) * 80, 480, item.photoSeed);
        default: return {};
    }
}

}  // namespace orvinex::test
