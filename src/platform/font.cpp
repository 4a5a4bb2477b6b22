/*
 * Turns UTF-8 text into pixels and finds installed fonts that can show Chinese. Font::draw decodes
 * one code point at a time, gets its coverage bitmap from Impl::glyph, blends it into the image
 * and moves the pen; advance26 reads the same cached glyphs, so measuring and drawing share their
 * numbers. One mutex per font guards the FreeType face and the cache. The fontconfig search is
 * separate, and its file and index pairs have the form Font::load takes.
 */
#include "platform/font.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/strings.hpp"

namespace orvinex::platform {

namespace {
// Glyphs kept per font before the cache starts over (a card uses a few hundred).
constexpr std::size_t kGlyphCacheCap = 8192;

struct Glyph {
    bool present = false;
    long advance = 0;  // 1/64 pixel
    int left = 0;      // bitmap offset from the pen
    int top = 0;       // bitmap rows above the baseline
    int width = 0;
    int rows = 0;
    std::vector<uint8_t> coverage;  // width × rows
};
}  // namespace

// FreeType's handles and the glyph cache behind one Font. Setting a size and loading a glyph
// change the face itself, so mu must be held from the size call until the bitmap has been copied
// out.
struct Font::Impl {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    mutable std::mutex mu;
    mutable std::unordered_map<uint64_t, std::shared_ptr<const Glyph>> cache;

    // The face goes first because closing the library also destroys its faces. The null checks let
    // load() drop a half-built Impl.
    ~Impl() {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }

    std::shared_ptr<const Glyph> glyph(char32_t cp, int size) const {
        // Size in the high 32 bits, code point in the low: size 16 with U+4E2D gives 0x1000004E2D.
        // Callers have already turned away sizes of 0 or less.
        const uint64_t key = (static_cast<uint64_t>(size) << 32) | cp;
        std::lock_guard lock(mu);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
        auto g = std::make_shared<Glyph>();
        const FT_UInt index = FT_Get_Char_Index(face, cp);
        if (index != 0 && FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) == 0 &&
            FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) == 0) {
            g->present = true;
            // Taken before rendering, so a glyph whose rendering fails still moves the pen by its
            // real width.
            g->advance = face->glyph->advance.x;
            if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
                const FT_Bitmap& bm = face->glyph->bitmap;
                g->left = face->glyph->bitmap_left;
                g->top = face->glyph->bitmap_top;
                g->width = static_cast<int>(bm.width);
                g->rows = static_cast<int>(bm.rows);
                g->coverage.resize(static_cast<std::size_t>(g->width) * g->rows);
                for (int r = 0; r < g->rows; ++r) {
                    // pitch is the byte distance between FreeType's rows and may exceed the width;
                    // the copy is packed, so draw() can step by width alone.
                    const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
                    std::copy(src, src + g->width, g->coverage.begin() + static_cast<std::ptrdiff_t>(r) * g->width);
                }
            }
        } else {
            // No glyph: the pen moves half an em, nothing is drawn.
            g->advance = static_cast<long>(size) * 32;
        }
        // Emptied before the insert so the new glyph is kept. Glyphs still in use by a caller
        // survive through their shared_ptr.
        if (cache.size() >= kGlyphCacheCap) cache.clear();
        cache.emplace(key, g);
        return g;
    }
};

Result<std::shared_ptr<Font>> Font::load(const std::filesystem::path& file, long index) {
    auto impl = std::make_unique<Impl>();
    if (FT_Init_FreeType(&impl->lib) != 0) return fail("FreeType 初始化失败");
    if (FT_New_Face(impl->lib, file.c_str(), index, &impl->face) != 0)
        return fail("无法读取字体 {}", file.string());
    // Bitmap fonts offer only fixed sizes, while glyph() asks for any pixel size.
    if (!(impl->face->face_flags & FT_FACE_FLAG_SCALABLE)) return fail("不是矢量字体 {}", file.string());
    // Character lookups go through the selected charmap, so it must be the Unicode one for code
    // points to be valid keys.
    if (FT_Select_Charmap(impl->face, FT_ENCODING_UNICODE) != 0) return fail("字体无 Unicode 字符表 {}", file.string());
    std::shared_ptr<Font> font(new Font());
    font->impl_ = std::move(impl);
    font->file_ = file;
    return font;
}

// Defined here because Impl is incomplete in the header and unique_ptr needs its full type to
// delete it.
Font::~Font() = default;

bool Font::covers(char32_t cp) const {
    std::lock_guard lock(impl_->mu);
    return FT_Get_Char_Index(impl_->face, cp) != 0;
}

long Font::advance26(char32_t cp, int size) const {
    if (size <= 0) return 0;
    return impl_->glyph(cp, size)->advance;
}

std::string Font::family() const {
    return impl_->face->family_name ? std::string(impl_->face->family_name) : std::string();
}

void Font::draw(Image& img, std::string_view utf8, int x, int y, int size, Rgba colour) const {
    if (size <= 0 || img.empty()) return;
    int pen = x;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t cp = decodeUtf8(utf8, pos);
        auto g = impl_->glyph(cp, size);
        const int gx = pen + g->left;
        // Rows count downwards from the bitmap's top: baseline 100 with top 14 starts at row 86.
        const int gy = y - g->top;
        for (int r = 0; r < g->rows; ++r) {
            const int py = gy + r;
            if (py < 0 || py >= img.height) continue;
            const uint8_t* cov = g->coverage.data() + static_cast<std::ptrdiff_t>(r) * g->width;
            for (int c = 0; c < g->width; ++c) {
                const int px = gx + c;
                if (px < 0 || px >= img.width || cov[c] == 0) continue;
                blendPixel(img.at(px, py), colour, cov[c]);
            }
        }
        // Rounds to the nearest pixel: 600/64 is 9.375 and gives 9, 608/64 is 9.5 and gives 10.
        pen += static_cast<int>((g->advance + 32) / 64);
    }
}

namespace {
struct FcGuard {
    FcConfig* cfg = nullptr;
    FcGuard() : cfg(FcInitLoadConfigAndFonts()) {}
    ~FcGuard() {
        if (cfg) FcConfigDestroy(cfg);
    }
};

bool coversChinese(FcPattern* p) {
    FcCharSet* cs = nullptr;
    if (FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) != FcResultMatch || !cs) return false;
    for (FcChar32 cp : {0x4E2DU, 0x6587U, 0x7B7EU, 0x5230U, 0x96FEU, 0x6A59U})  // 中文签到雾橙
        if (!FcCharSetHasChar(cs, cp)) return false;
    return true;
}

// The strings belong to the pattern, so they are copied into the FontFace before the caller
// destroys it. Only the file is required; a missing index stays 0.
std::optional<FontFace> faceOf(FcPattern* p) {
    FcChar8* file = nullptr;
    int index = 0;
    FcChar8* family = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
    (void)FcPatternGetInteger(p, FC_INDEX, 0, &index);
    (void)FcPatternGetString(p, FC_FAMILY, 0, &family);
    return FontFace{reinterpret_cast<const char*>(file), index, family ? reinterpret_cast<const char*>(family) : ""};
}
}  // namespace

std::vector<FontFace> chineseFonts(const std::vector<std::string>& preferredFamilies) {
    std::vector<FontFace> out;
    auto add = [&](FontFace f) {
        for (const auto& o : out)
            if (o.file == f.file && o.index == f.index) return;
        out.push_back(std::move(f));
    };
    FcGuard fc;
    if (!fc.cfg) return out;
    for (const auto& family : preferredFamilies) {
        FcPattern* pat = FcPatternCreate();
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        // Both substitutions must run before FcFontMatch, which expects a completed pattern.
        FcConfigSubstitute(fc.cfg, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res = FcResultNoMatch;
        FcPattern* match = FcFontMatch(fc.cfg, pat, &res);
        if (match && res == FcResultMatch && coversChinese(match))
            if (auto f = faceOf(match)) add(std::move(*f));
        if (match) FcPatternDestroy(match);
        FcPatternDestroy(pat);
    }
    FcPattern* pat = FcPatternCreate();
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>("zh-cn"));
    FcPatternAddLangSet(pat, FC_LANG, langs);
    // Listed fonts carry only the properties named here; without FC_CHARSET, coversChinese would
    // reject them all.
    FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_CHARSET, FC_OUTLINE, nullptr);
    if (FcFontSet* set = FcFontList(fc.cfg, pat, os)) {
        std::vector<FontFace> found;
        for (int i = 0; i < set->nfont; ++i) {
            FcBool outline = FcFalse;
            if (FcPatternGetBool(set->fonts[i], FC_OUTLINE, 0, &outline) == FcResultMatch && !outline) continue;
            if (!coversChinese(set->fonts[i])) continue;
            if (auto f = faceOf(set->fonts[i])) found.push_back(std::move(*f));
        }
        // A stable order: by file, then face index.
        std::sort(found.begin(), found.end(), [](const FontFace& a, const FontFace& b) {
            return a.file != b.file ? a.file < b.file : a.index < b.index;
        });
        // Only the listed fonts were sorted, so preferred families keep their place in front, and
        // add() drops those already taken.
        for (auto& f : found) add(std::move(f));
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(os);
    FcLangSetDestroy(langs);
    FcPatternDestroy(pat);
    return out;
}

}  // namespace orvinex::platform
