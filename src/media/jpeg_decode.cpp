// JPEG through libjpeg-turbo. Errors leave the library by longjmp, so the
// functions that call into it hold no object with a destructor between the
// setjmp and the calls.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "media/decode.h"

namespace kestrune::media {
namespace {

// A progressive file may hold any number of scans, and each one walks the
// whole coefficient buffer; a small file of many tiny scans would cost time
// without bound. Real encoders write about ten.
constexpr int kMaxScans = 500;
// What libjpeg may allocate for one image, coefficient buffers of a
// progressive 24-megapixel image included.
constexpr long kMaxMemory = 320L << 20;

struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level) {
  // Image data that ends before the image does (the file is cut, or a marker
  // comes early) is padded by the library; show it as the damaged file it is
  // rather than as a half-grey picture, and do not spend time on a size the
  // data never held. Other warnings (stray bytes before a marker) are what
  // real cameras write; let them be.
  if (level < 0 &&
      (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER))
    onError(cinfo);
}

void onProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    cinfo->err->msg_code = JERR_BAD_SCAN_SCRIPT;
    onError(cinfo);
  }
}

struct Decoder {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  jpeg_progress_mgr progress{};

  Decoder() {
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onError;
    err.mgr.emit_message = onMessage;
    err.message[0] = 0;
    progress.progress_monitor = onProgress;
  }
  // Safe on a structure that was never created: mem is still null then.
  ~Decoder() { jpeg_destroy_decompress(&cinfo); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Error error() const { return Error(std::string("jpeg: ") + err.message); }
};

// Smallest n/8 that keeps the output at least min in both directions.
unsigned scaleNumerator(JDIMENSION w, JDIMENSION h, int minW, int minH) {
  if (minW <= 0 || minH <= 0) return 8;
  for (unsigned n = 1; n < 8; ++n) {
    std::uint64_t ow = (std::uint64_t{w} * n + 7) / 8, oh = (std::uint64_t{h} * n + 7) / 8;
    if (ow >= static_cast<std::uint64_t>(minW) && oh >= static_cast<std::uint64_t>(minH)) return n;
  }
  return 8;
}

// Adobe writes CMYK inverted (0 = full ink); that is what nearly every CMYK
// JPEG in the wild is.
void cmykToRgba(std::uint8_t* row, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, row += 4) {
    unsigned c = row[0], m = row[1], y = row[2], k = row[3];
    if (!inverted) {
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    row[0] = static_cast<std::uint8_t>(c * k / 255);
    row[1] = static_cast<std::uint8_t>(m * k / 255);
    row[2] = static_cast<std::uint8_t>(y * k / 255);
    row[3] = 255;
  }
}

// Phase 1: header and output size. Returns false with the error set.
bool start(Decoder& d, std::string_view bytes, const DecodeOptions& options) {
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.mem->max_memory_to_use = kMaxMemory;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  switch (d.cinfo.jpeg_color_space) {
    case JCS_CMYK:
    case JCS_YCCK:
      d.cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      d.cinfo.out_color_space = JCS_EXT_RGBA;
  }
  d.cinfo.scale_num = scaleNumerator(d.cinfo.image_width, d.cinfo.image_height, options.minWidth,
                                     options.minHeight);
  d.cinfo.scale_denom = 8;
  jpeg_calc_output_dimensions(&d.cinfo);
  return true;
}

// Phase 2: pixels into the buffer that the caller sized from phase 1.
bool finish(Decoder& d, std::uint8_t* pixels, size_t stride) {
  if (setjmp(d.err.jump)) return false;
  jpeg_start_decompress(&d.cinfo);
  bool cmyk = d.cinfo.out_color_space == JCS_CMYK;
  bool inverted = d.cinfo.saw_Adobe_marker;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW rows[4];
    JDIMENSION first = d.cinfo.output_scanline;
    JDIMENSION want = d.cinfo.output_height - first;
    if (want > 4) want = 4;
    for (JDIMENSION i = 0; i < want; ++i) rows[i] = pixels + stride * (first + i);
    JDIMENSION got = jpeg_read_scanlines(&d.cinfo, rows, want);
    if (got == 0) ERREXIT(&d.cinfo, JERR_INPUT_EOF);
    if (cmyk)
      for (JDIMENSION i = 0; i < got; ++i) cmykToRgba(rows[i], d.cinfo.output_width, inverted);
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

bool header(Decoder& d, std::string_view bytes) {
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  return true;
}

}  // namespace

Result<ImageHeader> readJpegHeader(std::string_view bytes) {
  Decoder d;
  bool ok = header(d, bytes);
  ImageHeader out{ImageFormat::jpeg, d.cinfo.image_width, d.cinfo.image_height};
  if (!ok) return fail(d.error());
  return out;
}

Result<void> decodeJpeg(std::string_view bytes, const ImageHeader& header,
                        const DecodeOptions& options, Image& out) {
  Decoder d;
  if (!start(d, bytes, options)) return fail(d.error());
  if (d.cinfo.image_width != header.width || d.cinfo.image_height != header.height)
    return fail("jpeg: size differs from header");
  out.reset(static_cast<int>(d.cinfo.output_width), static_cast<int>(d.cinfo.output_height));
  out.opaque = true;
  if (!finish(d, out.pixels.data(), out.stride())) return fail(d.error());
  return {};
}

}  // namespace kestrune::media
