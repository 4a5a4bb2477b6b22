#include "platform/canvas.hpp"

#include <algorithm>

namespace orvinex::platform {

void blendRect(Image& img, int x0, int y0, int x1, int y1, Rgba c) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, img.width);
    y1 = std::min(y1, img.height);
    if (x0 >= x1 || y0 >= y1 || c.a == 0) return;
    for (int y = y0; y < y1; ++y) {
        uint8_t* p = img.at(x0, y);
        for (int x = x0; x < x1; ++x, p += 4) blendPixel(p, c);
    }
}

}  // namespace orvinex::platform
