// The PNG writer's pictures decoded by libpng, the format's reference
// library: every filter the writer may choose must give back the same pixels.

#include "formats/PngWriter.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace
{
std::vector<std::uint8_t> decodeWithLibpng(const std::string& png, int& width, int& height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        return {};
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return rgb;
}

struct Picture
{
    const char* name;
    int width, height;
    // The value of channel c of pixel (x, y).
    std::function<std::uint8_t(int x, int y, int c)> value;
};

// Flat areas, gradients along either axis and noise, so that rows choose
// different filters, and sizes down to a single pixel or row.
const Picture pictures[] = {
    {"Flat", 17, 9, [](int, int, int c) { return std::uint8_t(40 * c + 7); }},
    {"HorizontalRamp", 64, 5, [](int x, int, int c) { return std::uint8_t(x * 4 + c); }},
    {"VerticalRamp", 5, 64, [](int, int y, int c) { return std::uint8_t(y * 3 + 50 * c); }},
    {"DiagonalRamp", 31, 29, [](int x, int y, int c) { return std::uint8_t(x * 5 + y * 7 - c * 11); }},
    {"Noise", 23, 19, [](int x, int y, int c) { return std::uint8_t((x * 7919 + y * 104729 + c * 13) * 2654435761u >> 24); }},
    {"SinglePixel", 1, 1, [](int, int, int c) { return std::uint8_t(255 - c); }},
    {"SingleRow", 300, 1, [](int x, int, int c) { return std::uint8_t(x ^ c); }},
    {"SingleColumn", 1, 300, [](int, int y, int c) { return std::uint8_t(y + c); }},
};

void PrintTo(const Picture& picture, std::ostream* out)
{
    *out << picture.name;
}

class PngWriterRoundTrip : public ::testing::TestWithParam<Picture>
{
};

TEST_P(PngWriterRoundTrip, LibpngDecodesTheSamePixels)
{
    const Picture& picture = GetParam();
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb.push_back(picture.value(x, y, c));
    int width = 0, height = 0;
    const std::vector<std::uint8_t> decoded =
        decodeWithLibpng(kyformats::encodePng(picture.width, picture.height, rgb), width, height);
    EXPECT_EQ(width, picture.width);
    EXPECT_EQ(height, picture.height);
    EXPECT_EQ(decoded, rgb);
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngWriterRoundTrip, ::testing::ValuesIn(pictures),
                         [](const ::testing::TestParamInfo<Picture>& info) { return std::string(info.param.name); });
} // namespace
