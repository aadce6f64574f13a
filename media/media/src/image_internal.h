#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv7::media::detail {

std::string png_encode_black(size_t h, size_t w, size_t c, size_t dims);

std::vector<uint8_t> thumbnail8(const std::vector<uint8_t>& grey, size_t h, size_t w);

// One GIF frame: h x w samples of c (1 or 3) channels.
struct GifImage {
  size_t h = 0, w = 0, c = 1;
  std::vector<uint8_t> pixels;
};
void write_gif(const std::string& path, const std::vector<GifImage>& images, int delay_cs);

}  // namespace qv7::media::detail
