#include "platform/pinyin.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <pinyin.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace orvinex::platform {

namespace {
// Where Debian's libpinyin-data keeps the tables.
constexpr const char* kDataDirs[] = {"/usr/lib/x86_64-linux-gnu/libpinyin/data", "/usr/lib/aarch64-linux-gnu/libpinyin/data",
                                     "/usr/lib/libpinyin/data", "/usr/share/libpinyin/data"};
// A reading is one ChewingKey: the library's 16-bit record, opaque in its header. The
// table's check below (微 is wei, 行 has xing) stops a library whose record differs.
constexpr guint kKeySize = 2;

// The library prints to the standard error that it found no learnt phrases of the user (the
// folder is new): that line is kept from the program's console. The program logs to the
// standard output, so nothing of ours is lost meanwhile.
template <typename F>
auto quietly(F&& f) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    auto result = f();
    std::fflush(stderr);
    if (saved >= 0) {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    if (null >= 0) ::close(null);
    return result;
}
}  // namespace

struct PinyinLoader {
    static std::unique_ptr<PinyinTable> load(std::string& why) {
        const char* dir = nullptr;
        for (const char* d : kDataDirs)
            if (std::filesystem::exists(std::filesystem::path(d) / "gb_char.bin")) {
                dir = d;
                break;
            }
        if (!dir) {
            why = "找不到 libpinyin 的数据（libpinyin-data）";
            return nullptr;
        }
        // The library keeps a user's learnt phrases and writes them when it closes: it gets a
        // folder of its own for that, removed once the readings are read.
        std::error_code ec;
        const auto user = std::filesystem::temp_directory_path(ec) / ("orvinex-pinyin-" + std::to_string(::getpid()));
        std::filesystem::create_directories(user, ec);
        pinyin_context_t* ctx = quietly([&] { return pinyin_init(dir, user.c_str()); });
        if (!ctx) {
            std::filesystem::remove_all(user, ec);
            why = "libpinyin 初始化失败";
            return nullptr;
        }
        pinyin_instance_t* inst = pinyin_alloc_instance(ctx);
        auto table = std::unique_ptr<PinyinTable>(new PinyinTable());
        if (inst) fill(*table, inst);
        if (inst) pinyin_free_instance(inst);
        quietly([&] {
            pinyin_fini(ctx);
            return 0;
        });
        std::filesystem::remove_all(user, ec);
        auto wei = table->find("wei"), xing = table->find("xing");
        const auto r = table->readings(U'微');
        const auto x = table->readings(U'行');
        if (!wei || !xing || r.size() != 1 || r[0] != *wei || std::find(x.begin(), x.end(), *xing) == x.end()) {
            why = "libpinyin 的读音表与预期不符";
            return nullptr;
        }
        return table;
    }

    static void fill(PinyinTable& t, pinyin_instance_t* inst) {
        std::map<std::string, Syllable, std::less<>> ids;
        t.spans_.assign(PinyinTable::kLast - PinyinTable::kFirst + 1, {});
        GArray* tokens = g_array_new(FALSE, FALSE, sizeof(phrase_token_t));
        GArray* keys = g_array_new(FALSE, TRUE, kKeySize);
        std::vector<Syllable> found;
        for (char32_t cp = PinyinTable::kFirst; cp <= PinyinTable::kLast; ++cp) {
            gchar utf8[8];
            utf8[g_unichar_to_utf8(static_cast<gunichar>(cp), utf8)] = 0;
            g_array_set_size(tokens, 0);
            if (!pinyin_lookup_tokens(inst, utf8, tokens)) continue;
            found.clear();
            for (guint i = 0; i < tokens->len; ++i) {
                const phrase_token_t token = g_array_index(tokens, phrase_token_t, i);
                guint n = 0;
                if (!pinyin_token_get_n_pronunciation(inst, token, &n)) continue;
                for (guint k = 0; k < n; ++k) {
                    g_array_set_size(keys, 0);
                    if (!pinyin_token_get_nth_pronunciation(inst, token, k, keys) || keys->len != 1) continue;
                    gchar* text = nullptr;
                    auto* key = reinterpret_cast<ChewingKey*>(keys->data);
                    if (!pinyin_get_pinyin_string(inst, key, &text) || !text) continue;
                    auto [it, added] = ids.try_emplace(text, static_cast<Syllable>(t.names_.size()));
                    if (added) t.names_.emplace_back(text);
                    g_free(text);
                    if (std::find(found.begin(), found.end(), it->second) == found.end()) found.push_back(it->second);
                }
            }
            auto& span = t.spans_[cp - PinyinTable::kFirst];
            span.first = static_cast<uint32_t>(t.pool_.size());
            span.count = static_cast<uint16_t>(found.size());
            t.pool_.insert(t.pool_.end(), found.begin(), found.end());
        }
        g_array_free(keys, TRUE);
        g_array_free(tokens, TRUE);
    }
};

const PinyinTable* PinyinTable::shared(std::string* why) {
    static std::once_flag once;
    static std::unique_ptr<PinyinTable> table;
    static std::string failure;
    std::call_once(once, [] { table = PinyinLoader::load(failure); });
    if (!table && why) *why = failure;
    return table.get();
}

std::span<const Syllable> PinyinTable::readings(char32_t cp) const {
    if (cp < kFirst || cp > kLast || spans_.empty()) return {};
    const Span& s = spans_[cp - kFirst];
    return {pool_.data() + s.first, s.count};
}

std::optional<Syllable> PinyinTable::find(std::string_view letters) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == letters) return static_cast<Syllable>(i);
    return std::nullopt;
}

}  // namespace orvinex::platform
