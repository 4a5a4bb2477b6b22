/*
 * Exercises the QR reader and its finder candidate count on generated pictures. Codes are drawn by
 * the image helpers, some are pasted into a larger page, and they are read back as colour images
 * or gray views; where nothing can be read the result is nullopt. The last test ties the two
 * functions together: a page with more candidates than the limit yields nothing, even though it
 * holds a readable code.
 */
#include "platform/qr.hpp"

#include <gtest/gtest.h>

#include "support/images.hpp"

namespace orvinex::platform {
namespace {

TEST(ReadQr, ReadsGeneratedCodesOfEveryKind) {
    const struct {
        std::string text;
        int module;
    } cases[] = {
        {"https://qm.qq.com/q/AbCdEf", 4},
        {"加群 123456789，进群领福利", 3},
        {std::string(300, 'x') + "end", 2},
        {"1", 8},
    };
    for (const auto& c : cases) {
        const Image code = test::qrCode(c.text, c.module);
        EXPECT_EQ(readQr(code), c.text) << "module " << c.module;
        EXPECT_EQ(readQr(toGray(code).view()), c.text) << "module " << c.module;
    }
}

TEST(ReadQr, ReadsDarkCodeOnTransparentBackground) {
    EXPECT_EQ(readQr(test::qrCodeOnTransparent("transparent", 4)), "transparent");
}

TEST(ReadQr, FindsNothingWithoutACode) {
    EXPECT_EQ(readQr(Image(300, 200, 255, 255, 255)), std::nullopt);
    EXPECT_EQ(readQr(test::photoLike(400, 300, 5)), std::nullopt);
    EXPECT_EQ(readQr(test::screenshotLike(400, 300, 5)), std::nullopt);
    EXPECT_EQ(readQr(GrayView{}), std::nullopt);
}

TEST(ReadQr, ReadsOnlyInsideAView) {
    Image scene(600, 300, 255, 255, 255);
    const Image code = test::qrCode("right half", 4);
    test::paste(scene, code, 400, 60);
    const GrayImage gray = toGray(scene);
    // The code is pasted at x = 400, which is x = 100 within this crop. The left crop comes from
    // the same gray image and must not find what lies beyond its own width.
    EXPECT_EQ(readQr(gray.view().crop(300, 0, 300, 300)), "right half");
    EXPECT_EQ(readQr(gray.view().crop(0, 0, 300, 300)), std::nullopt);
}

// A white picture with `n` lone finder squares in a regular grid and, when given, a code.
Image strewn(int n, const Image* code = nullptr) {
    // Twenty squares to a row, 60 pixels apart, take up the 1200 pixel width: square 25 lands at
    // (300, 60).
    const Image square = test::finderPattern(3);
    Image page(1200, 1200, 255, 255, 255);
    for (int i = 0; i < n; ++i) test::paste(page, square, (i % 20) * 60, (i / 20) * 60);
    if (code != nullptr) test::paste(page, *code, 1200 - code->width, 1200 - code->width);
    return page;
}

TEST(FinderCandidates, CountsEachSquareOnce) {
    const GrayImage code = toGray(test::qrCode("corners", 4));
    const std::size_t inCode = finderCandidates(code.view(), 1000);
    EXPECT_GE(inCode, 3u);  // the three corners
    EXPECT_LE(inCode, 6u);
    for (int n : {1, 20, 120}) EXPECT_EQ(finderCandidates(toGray(strewn(n)).view(), 1000), std::size_t(n)) << n;
    // The second argument caps the count: 120 squares with a limit of 50 give 50.
    EXPECT_EQ(finderCandidates(toGray(strewn(120)).view(), 50), 50u);
    EXPECT_LE(finderCandidates(toGray(test::photoLike(800, 800, 4)).view(), 1000), 5u);
    EXPECT_EQ(finderCandidates(toGray(test::screenshotLike(800, 800, 4)).view(), 1000), 0u);
}

// Small squares in rows 600 pixels apart beside a larger code: no three squares can be
// the corners of one code, so they do not disturb the reader, only the count grows.
Image rowsOfSquaresAndACode(int squares, const Image& code) {
    const Image square = test::finderPattern(2);
    Image page(1300, 1300, 255, 255, 255);
    for (int i = 0; i < squares; ++i) test::paste(page, square, (i % 60) * 21, (i / 60) * 600);
    test::paste(page, code, 1300 - code.width, 1300 - code.width);
    return page;
}

TEST(FinderCandidates, PicturesWithTooManyAreNotRead) {
    const Image code = test::qrCode("among squares", 5);  // three candidates of its own
    // Leaves room for the code's own three, so the first page holds exactly kMaxFinderCandidates
    // and is still read; one more square goes over the limit.
    const int fits = static_cast<int>(kMaxFinderCandidates) - 3;
    EXPECT_EQ(readQr(rowsOfSquaresAndACode(fits, code)), "among squares");
    EXPECT_EQ(readQr(rowsOfSquaresAndACode(fits + 1, code)), std::nullopt);
}

}  // namespace
}  // namespace orvinex::platform
