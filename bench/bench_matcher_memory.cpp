// Resident memory of 20 groups holding the same 10,000 words, with one matcher per group
// (each record building its own) and with the shared matcher the records take now. Each way
// runs in a child process of its own (this program started again), so one does not see the
// other's freed pages. Prints the resident set size of the records and their matchers, the
// start-up's own memory subtracted; not a timing.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/group_store.hpp"
#include "core/keyword_match.hpp"
#include "core/text_fold.hpp"

namespace {

using orvinex::core::GroupCfg;
using orvinex::core::WordMatcher;

constexpr std::size_t kGroups = 20;
constexpr std::size_t kWords = 10'000;

// The burst benchmark's words: three characters of a fixed alphabet, all distinct.
std::vector<std::string> makeWords() {
    const std::u32string alphabet =
        U"甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉戌亥金木水火土风雷山泽龙虎凤龟麟琴棋书画梅兰竹菊松柏桃李";
    const std::size_t a = alphabet.size();
    std::vector<std::string> words;
    for (std::size_t i = 0; i < kWords; ++i) {
        std::size_t k = (i * 7919 + 13) % (a * a * a);
        std::string w;
        for (char32_t cp : {alphabet[k % a], alphabet[(k / a) % a], alphabet[(k / a / a) % a]}) {
            w += static_cast<char>(0xE0 | (cp >> 12));
            w += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            w += static_cast<char>(0x80 | (cp & 0x3F));
        }
        words.push_back(w);
    }
    return words;
}

long rssKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

int child(bool shared) {
    (void)orvinex::core::foldText("預熱");  // the process-wide tables, the same either way
    const long base = rssKiB();
    const auto words = makeWords();
    std::vector<std::shared_ptr<const GroupCfg>> records;
    std::vector<std::shared_ptr<const WordMatcher>> own;
    for (std::size_t g = 0; g < kGroups; ++g) {
        auto cfg = std::make_shared<GroupCfg>();
        cfg->fuzzy = words;  // each group file read on its own: 20 copies of the list
        if (shared) cfg->warmMatcher();
        else own.push_back(std::make_shared<const WordMatcher>(cfg->precise, cfg->fuzzy));
        records.push_back(std::move(cfg));
    }
    fmt::print("{}\n", rssKiB() - base);
    return 0;
}

long run(const char* self, const char* mode) {
    std::string cmd = fmt::format("'{}' {}", self, mode);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    long kib = -1;
    if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
    pclose(p);
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) return child(std::string(argv[1]) == "shared");
    const long own = run(argv[0], "own"), shared = run(argv[0], "shared");
    fmt::print("{} groups x {} words, resident memory of records and matchers:\n", kGroups, kWords);
    fmt::print("  one matcher per group  {:>7.1f} MiB\n", own / 1024.0);
    fmt::print("  shared matcher         {:>7.1f} MiB\n", shared / 1024.0);
    return own < 0 || shared < 0;
}
