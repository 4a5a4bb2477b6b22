// How often ordinary chat hits a word list, with the words compared as typed, in the
// comparison form (short words as typed), and in the comparison form however short; alone and
// with a sender's last messages matched together. Also how many disguised words each way
// catches. Reads bench/data/chat_corpus.txt (ordinary messages, made by make_chat_corpus.py)
// and bench/data/ad_words.txt (an advertising word list). Prints a table; not a timing.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/keyword_match.hpp"
#include "core/text_fold.hpp"

namespace {

using orvinex::core::WordMatcher;
namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        for (std::size_t at; (at = line.find("\\n")) != std::string::npos;) line.replace(at, 2, "\n");
        lines.push_back(line);
    }
    return lines;
}

struct Counts {
    std::size_t single = 0, spread = 0;
    std::vector<std::string> examples;
};

// Messages come in bursts of one to five from one sender, all within the window.
Counts falseHits(const WordMatcher& m, const WordMatcher* before, const std::vector<std::string>& corpus) {
    Counts c;
    std::mt19937 rng(11);
    std::size_t i = 0;
    while (i < corpus.size()) {
        std::size_t burst = 1 + rng() % 5;
        std::vector<std::u32string> earlier;
        for (std::size_t k = 0; k < burst && i < corpus.size(); ++k, ++i) {
            std::u32string folded;
            auto hit = m.match(corpus[i], folded);
            if (!hit.word.empty()) {
                ++c.single;
                if (before && before->match(corpus[i]).word.empty() && c.examples.size() < 6)
                    c.examples.push_back(corpus[i] + " → " + hit.word);
                earlier.clear();
                continue;
            }
            std::vector<std::u32string_view> views(earlier.begin(), earlier.end());
            auto spread = m.matchSpread(views, folded);
            if (!spread.word.empty()) {
                ++c.spread;
                if (c.examples.size() < 10) c.examples.push_back("(spread) …" + corpus[i] + " → " + spread.word);
                earlier.clear();
                continue;
            }
            if (!folded.empty()) earlier.push_back(folded);
        }
    }
    return c;
}

// Each word disguised in each of a few ways, inside an ordinary message.
std::size_t caught(const WordMatcher& m, const std::vector<std::string>& words, const std::vector<std::string>& corpus,
                   std::size_t& total) {
    const std::vector<std::string> separators = {" ", "\u200b", "☆", "😀", "\n", "·"};
    std::size_t n = 0;
    total = 0;
    std::size_t line = 0;
    for (const auto& w : words) {
        auto cps = orvinex::codePoints(w);
        if (cps.size() < 2) continue;
        for (const auto& sep : separators) {
            std::string disguised;
            for (std::size_t k = 0; k < cps.size(); ++k) {
                if (k) disguised += sep;
                orvinex::appendUtf8(disguised, cps[k]);
            }
            const std::string& around = corpus[line++ % corpus.size()];
            ++total;
            if (!m.match(around + disguised + around).word.empty()) ++n;
        }
        // Full-width letters and digits.
        std::string wide;
        for (char32_t cp : cps) orvinex::appendUtf8(wide, cp >= 0x21 && cp < 0x7F ? cp + 0xFEE0 : cp);
        if (wide != w) {
            ++total;
            if (!m.match(wide).word.empty()) ++n;
        }
    }
    return n;
}

}  // namespace

int main() {
    const fs::path data = fs::path(__FILE__).parent_path() / "data";
    auto corpus = readLines(data / "chat_corpus.txt");
    auto words = readLines(data / "ad_words.txt");
    if (corpus.empty() || words.empty()) {
        fmt::print(stderr, "cannot read {}\n", data.string());
        return 1;
    }
    fmt::print("{} ordinary messages, {} words\n\n", corpus.size(), words.size());
    struct Mode {
        const char* name;
        WordMatcher::Compare compare;
    } modes[] = {{"as typed (before)", WordMatcher::Compare::AsTyped},
                 {"folded, short words as typed (now)", WordMatcher::Compare::Folded},
                 {"folded, every word", WordMatcher::Compare::FoldedAll}};
    fmt::print("{:<36} {:>14} {:>16} {:>18}\n", "matching", "false alone", "false + spread", "disguised caught");
    for (const auto& mode : modes) {
        WordMatcher m({}, words, mode.compare);
        static const WordMatcher plain({}, words, WordMatcher::Compare::AsTyped);
        // Examples: the ordinary messages hit now that were not hit as typed.
        Counts c = falseHits(m, mode.compare == WordMatcher::Compare::AsTyped ? nullptr : &plain, corpus);
        std::size_t total = 0;
        std::size_t n = caught(m, words, corpus, total);
        auto pct = [&](std::size_t k, std::size_t of) { return 100.0 * static_cast<double>(k) / static_cast<double>(of); };
        fmt::print("{:<36} {:>5} {:>6.2f} % {:>6} {:>6.2f} % {:>7}/{} {:>5.1f} %\n", mode.name, c.single,
                   pct(c.single, corpus.size()), c.single + c.spread, pct(c.single + c.spread, corpus.size()), n, total,
                   pct(n, total));
        for (const auto& ex : c.examples) fmt::print("    {}\n", ex);
    }
}
