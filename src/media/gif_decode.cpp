// GIF through giflib, first frame only: the records are walked one at a time
// and the walk stops at the first image, so a file of thousands of frames
// costs no more than its first one.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "media/decode.h"

namespace kestrune::media {
namespace {

// A read position in the caller's bytes, which it does not own.
struct Input {
  const std::uint8_t* at;
  size_t left;
};

// Hands giflib at most what is left. A count below the one asked for is how the library learns
// that the data has ended.
int readInput(GifFileType* gif, GifByteType* dst, int want) {
  auto* in = static_cast<Input*>(gif->UserData);
  size_t n = want < 0 ? 0 : static_cast<size_t>(want);
  if (n > in->left) n = in->left;
  std::memcpy(dst, in->at, n);
  in->at += n;
  in->left -= n;
  return static_cast<int>(n);
}

// Closes the handle on every return path of decodeGif; it stays null when opening failed.
struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    if (gif) {
      int err = 0;
      DGifCloseFile(gif, &err);
    }
  }
};

Error gifError(int code) {
  // GifErrorString returns null for a code it does not know.
  const char* text = GifErrorString(code);
  return Error(std::string("gif: ") + (text ? text : "decode failed"));
}

}  // namespace

Result<void> decodeGif(std::string_view bytes, const ImageHeader& header, Image& out) {
  // Declared before closer, so it is destroyed after the handle whose UserData points to it.
  Input input{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  int err = 0;
  GifCloser closer{DGifOpen(&input, readInput, &err)};
  GifFileType* gif = closer.gif;
  if (!gif) return fail(gifError(err));
  // The canvas below is allocated from giflib's size, so it must be the one the caller already saw
  // in the header.
  if (gif->SWidth != header.width || gif->SHeight != header.height)
    return fail("gif: size differs from header");

  // -1 equals no colour index, so nothing is transparent until an extension says so.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(gifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      // block[0] holds the block's length and the data starts at block[1].
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail(gifError(gif->Error));
      // Graphic control: the transparent colour of the image that follows.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
        transparent = (block[1] & 1) ? block[4] : -1;
      // The remaining sub-blocks must be read up to the null one before the next record can be
      // asked for.
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail(gifError(gif->Error));
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gifError(gif->Error));

  const GifImageDesc& frame = gif->Image;
  // drawRow writes without checks of its own and relies on this: on a canvas 10 wide, a frame at
  // Left 4 with Width 7 would end at 11 and is refused.
  if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0 ||
      frame.Left + frame.Width > gif->SWidth || frame.Top + frame.Height > gif->SHeight)
    return fail("gif: frame bounds larger than image bounds");
  // The frame's own table takes precedence over the file's global one.
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return fail("gif: no color table");

  out.reset(gif->SWidth, gif->SHeight);
  // reset leaves old bytes in place, and pixels that are skipped or lie outside the frame must
  // come out as transparent black.
  std::memset(out.pixels.data(), 0, out.pixels.size());
  bool transparentSeen = false;
  // The extra element keeps the buffer non-empty for a frame of width 0.
  std::vector<GifPixelType> line(static_cast<size_t>(frame.Width) + 1);
  auto drawRow = [&](int y) {
    std::uint8_t* dst = out.row(frame.Top + y) + static_cast<size_t>(frame.Left) * 4;
    for (int x = 0; x < frame.Width; ++x, dst += 4) {
      int index = line[static_cast<size_t>(x)];
      // Indices past the table have no colour; leave them clear like the transparent one.
      if (index == transparent || index >= map->ColorCount) {
        transparentSeen = true;
        continue;
      }
      const GifColorType& c = map->Colors[index];
      dst[0] = c.Red;
      dst[1] = c.Green;
      dst[2] = c.Blue;
      dst[3] = 255;
    }
  };
  if (frame.Interlace) {
    // Interlaced rows arrive in four passes; for a height of 10 they are 0 8, then 4, then 2 6,
    // then 1 3 5 7 9.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR)
          return fail(gifError(gif->Error));
        drawRow(y);
      }
    }
  } else {
    for (int y = 0; y < frame.Height; ++y) {
      if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR)
        return fail(gifError(gif->Error));
      drawRow(y);
    }
  }
  // A frame smaller than the canvas leaves clear pixels around it, so it is not opaque even if
  // each of its own pixels has a colour.
  out.opaque = !transparentSeen && frame.Width == gif->SWidth && frame.Height == gif->SHeight;
  return {};
}

}  // namespace kestrune::media
