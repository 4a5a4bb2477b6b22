#include "platform/ocr.hpp"

#include <algorithm>
#include <cstdlib>

#include <tesseract/baseapi.h>

namespace orvinex::platform {

struct OcrEngine::Impl {
    tesseract::TessBaseAPI api;
};

OcrEngine::OcrEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OcrEngine::~OcrEngine() { impl_->api.End(); }

Result<std::unique_ptr<OcrEngine>> OcrEngine::load(const std::string& languages) {
    // Each worker reads on one core: the engine's own threads would only compete with the
    // other workers and the event worker.
    ::setenv("OMP_THREAD_LIMIT", "1", 0);
    auto impl = std::make_unique<Impl>();
    if (impl->api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
        return fail("无法加载文字识别模型（{}，需要 tesseract-ocr-chi-sim 与 tesseract-ocr-eng）", languages);
    impl->api.SetVariable("debug_file", "/dev/null");
    return std::unique_ptr<OcrEngine>(new OcrEngine(std::move(impl)));
}

std::string OcrEngine::read(const GrayImage& img, TextLayout layout) {
    if (img.width <= 0 || img.height <= 0) return {};
    auto& api = impl_->api;
    switch (layout) {
        case TextLayout::Block: api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK); break;
        case TextLayout::Column: api.SetPageSegMode(tesseract::PSM_SINGLE_COLUMN); break;
        case TextLayout::Line: api.SetPageSegMode(tesseract::PSM_SINGLE_LINE); break;
        case TextLayout::Sparse: api.SetPageSegMode(tesseract::PSM_SPARSE_TEXT); break;
    }
    api.SetImage(img.pixels.data(), img.width, img.height, 1, img.width);
    // No deadline monitor: Tesseract 5.3's stops after the first line whatever its time. The
    // caller keeps to its budget between reads.
    api.Recognize(nullptr);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    api.Clear();
    return text ? std::string(text.get()) : std::string();
}

}  // namespace orvinex::platform
