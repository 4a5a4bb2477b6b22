// What the content checks catch and what they cost, on the generated test set of ads and
// ordinary items (tests/support/ad_test_set.hpp) and on a held-out set of the same kinds
// made from another seed. Each item goes through the checks the product runs on it:
//   pictures   JPEG-decoded, hashed and compared with the marked ad pictures, then read by
//              Tesseract with the preparations (readPictureText, the product's time budget)
//              and the text matched against the ad words;
//   texts      the word matching, then the sound-alike matching;
//   forwards   the bundle's texts and cards' texts (bundleContent) through the word matching.
// Printed per kind and set: items, caught, the share caught, and for pictures the median,
// 95th percentile and largest added time (one core: the engine sets OMP_THREAD_LIMIT=1);
// then the resident memory before and after loading two OCR engines (the product's two
// workers) and after reading every picture with them.
//
// Options (environment): OMP_THREAD_LIMIT (1 unless given: one core a picture),
// PICBENCH_SCALE (1.0: 200 ads and 200 ordinary items a set),
// PICBENCH_SEEDS ("1,2": the set and the held-out set), SHOW_MISSES=1 (every wrong answer
// and the text read).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/strings.hpp"
#include "core/keyword_match.hpp"
#include "core/sound_match.hpp"
#include "core/text_fold.hpp"
#include "moderation/bundle_text.hpp"
#include "moderation/content_checks.hpp"
#include "moderation/picture_hash.hpp"
#include "moderation/picture_text.hpp"
#include "platform/image.hpp"
#include "platform/ocr.hpp"
#include "platform/pinyin.hpp"
#include "support/ad_test_set.hpp"
#include "support/images.hpp"

namespace {

using namespace orvinex;
using namespace orvinex::test;
using Clock = std::chrono::steady_clock;

double statusMiB(const char* key) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    return 0;
}

struct Checks {
    const core::WordMatcher& words;
    const core::SoundMatcher* sound;
    std::vector<uint64_t> marks;
    std::vector<std::unique_ptr<platform::OcrEngine>>& engines;
    std::chrono::milliseconds budget;
};

struct Tally {
    int items = 0, caught = 0;
    std::vector<double> ms;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Whether the picture is caught, and the text read (for misses).
bool pictureCaught(Checks& c, const std::string& jpeg, std::size_t worker, std::string& read) {
    auto img = platform::decodeImage(jpeg);
    if (!img) return false;
    const uint64_t h = moderation::pictureHash(*img);
    for (uint64_t m : c.marks)
        if (moderation::hashDistance(m, h) <= moderation::kSamePictureBits) {
            read = "(marked picture)";
            return true;
        }
    return moderation::readPictureText(*c.engines[worker % c.engines.size()], *img, c.budget,
                                       [&](const std::string& text) {
                                           read += text;
                                           return !c.words.match(read).word.empty();
                                       });
}

bool textCaught(const Checks& c, const std::string& text) {
    if (!c.words.match(text).word.empty()) return true;
    return c.sound && !c.sound->match(core::foldText(text)).word.empty();
}

void runSet(Checks& c, const AdTestSet& set, uint32_t seed, std::map<std::string, Tally>& all) {
    std::map<ItemKind, Tally> byKind;
    const bool show = std::getenv("SHOW_MISSES") != nullptr;
    std::size_t worker = 0;
    for (const auto& item : set.items) {
        Tally& t = byKind[item.kind];
        ++t.items;
        bool hit = false;
        std::string read;
        if (isPictureKind(item.kind)) {
            const std::string jpeg = encodeJpegFile(pictureOf(set, item), 85);
            const auto start = Clock::now();
            hit = pictureCaught(c, jpeg, worker++, read);
            t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else if (item.kind == ItemKind::AdForward || item.kind == ItemKind::ChatForward) {
            hit = !c.words.match(moderation::bundleContent(item.bundle).text).word.empty();
        } else {
            hit = textCaught(c, item.text);
        }
        t.caught += hit;
        if (show && hit != isAdKind(item.kind))
            std::fprintf(stderr, "%s %s (ground %d, %dx%d, size %d, %.1f°, noise %d): [%s] read [%s]\n",
                         hit ? "WRONG" : "MISSED", std::string(kindName(item.kind)).c_str(),
                         static_cast<int>(item.picture.ground), item.picture.width, item.picture.height, item.picture.size,
                         item.picture.degrees, item.picture.noise, replaceAll(item.text, "\n", " / ").c_str(),
                         replaceAll(read, "\n", " / ").c_str());
    }
    Tally ads, plain, pictures;
    std::printf("\nset seed %u\n%-20s %6s %7s %8s %8s %8s %8s\n", seed, "kind", "items", "caught", "caught%",
                "p50_ms", "p95_ms", "max_ms");
    for (const auto& [kind, t] : byKind) {
        std::printf("%-20s %6d %7d %7.1f%% %8.0f %8.0f %8.0f\n", std::string(kindName(kind)).c_str(), t.items, t.caught,
                    100.0 * t.caught / t.items, percentile(t.ms, 0.5), percentile(t.ms, 0.95),
                    t.ms.empty() ? 0.0 : *std::max_element(t.ms.begin(), t.ms.end()));
        Tally& side = isAdKind(kind) ? ads : plain;
        side.items += t.items;
        side.caught += t.caught;
        pictures.ms.insert(pictures.ms.end(), t.ms.begin(), t.ms.end());
        Tally& total = all[std::string(kindName(kind))];
        total.items += t.items;
        total.caught += t.caught;
    }
    std::printf("ads caught %d/%d = %.1f%%, ordinary caught %d/%d = %.1f%%, pictures %zu: p50 %.0f ms, p95 %.0f ms\n",
                ads.caught, ads.items, 100.0 * ads.caught / ads.items, plain.caught, plain.items,
                100.0 * plain.caught / plain.items, pictures.ms.size(), percentile(pictures.ms, 0.5),
                percentile(pictures.ms, 0.95));
}

std::vector<uint32_t> seeds() {
    const char* env = std::getenv("PICBENCH_SEEDS");
    std::vector<uint32_t> out;
    for (const auto& s : splitAny(env ? env : "1,2", {","}))
        if (!s.empty()) out.push_back(static_cast<uint32_t>(std::stoul(s)));
    return out;
}

}  // namespace

int main(int, char** argv) {
    // OpenMP reads its limit when the library is loaded, before main: setting it here only
    // counts for a new process.
    if (!std::getenv("OMP_THREAD_LIMIT")) {
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        ::execv("/proc/self/exe", argv);
    }
    std::printf("OMP_THREAD_LIMIT=%s\n", std::getenv("OMP_THREAD_LIMIT"));
    if (chineseFontCount() == 0) {
        std::fprintf(stderr, "no font covering Chinese is installed: no pictures to read\n");
        return 1;
    }
    const char* scaleEnv = std::getenv("PICBENCH_SCALE");
    const double scale = scaleEnv ? std::atof(scaleEnv) : 1.0;
    const AdTestSetSources src = shippedSources();
    const core::WordMatcher words({}, src.adWords);
    std::unique_ptr<core::SoundMatcher> sound;
    if (src.pinyin) sound = std::make_unique<core::SoundMatcher>(src.adWords, std::vector<std::string>{}, *src.pinyin);
    else std::fprintf(stderr, "no pinyin data: sound-alike texts are left out\n");

    const double rssBefore = statusMiB("VmRSS");
    std::vector<std::unique_ptr<platform::OcrEngine>> engines;
    for (int i = 0; i < 2; ++i) {
        auto e = platform::OcrEngine::load();
        if (!e) {
            std::fprintf(stderr, "%s\n", e.error().message().c_str());
            return 1;
        }
        engines.push_back(std::move(*e));
    }
    const double rssLoaded = statusMiB("VmRSS");
    const double hwmLoaded = statusMiB("VmHWM");

    Checks checks{words, sound.get(), {}, engines, moderation::ContentCheckOptions{}.ocrBudget};
    std::map<std::string, Tally> all;
    for (uint32_t seed : seeds()) {
        const AdTestSet set = makeAdTestSet(src, seed, scale);
        checks.marks.clear();
        for (const auto& m : set.marked) checks.marks.push_back(moderation::pictureHash(drawTextPicture(m)));
        runSet(checks, set, seed, all);
    }
    std::printf("\nmemory: VmRSS %.0f MiB before OCR, %.0f MiB with two engines loaded (+%.0f), %.0f MiB after "
                "reading (+%.0f); peak %.0f MiB (loaded %.0f)\n",
                rssBefore, rssLoaded, rssLoaded - rssBefore, statusMiB("VmRSS"), statusMiB("VmRSS") - rssBefore,
                statusMiB("VmHWM"), hwmLoaded);
    return 0;
}
