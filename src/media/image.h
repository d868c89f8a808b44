// Decoded images and the headers that describe them before decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrune::media {

enum class ImageFormat { png, jpeg, gif, webp };

std::string_view formatName(ImageFormat format);

// What the file says about itself, read without decoding pixels.
struct ImageHeader {
  ImageFormat format = ImageFormat::png;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Bytes that keep their storage between uses. Growing does not clear the new
// bytes: writing fresh memory is what costs here, so it is written once, by
// whoever fills it.
class ByteBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Makes room for n bytes (keeping none of the old contents when it grows).
  void resize(size_t n) {
    if (n > capacity_) {
      data_.reset();
      data_.reset(new std::uint8_t[n]);
      capacity_ = n;
    }
    size_ = n;
  }
  // Gives the storage back when it is larger than keep.
  void trim(size_t keep) {
    if (capacity_ > keep) {
      data_.reset();
      capacity_ = size_ = 0;
    }
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Non-premultiplied RGBA, 8 bits per channel, rows of width * 4 bytes.
struct Image {
  int width = 0;
  int height = 0;
  // True when every alpha value is 255 (the decoder knows, or it was checked).
  bool opaque = false;
  ByteBuffer pixels;

  void reset(int w, int h) {
    width = w;
    height = h;
    pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  }
  size_t stride() const { return static_cast<size_t>(width) * 4; }
  std::uint8_t* row(int y) { return pixels.data() + stride() * static_cast<size_t>(y); }
  const std::uint8_t* row(int y) const { return pixels.data() + stride() * static_cast<size_t>(y); }
};

}  // namespace kestrune::media
