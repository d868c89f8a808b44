#include "files/zip_parts.h"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>

#include "base/crc32.h"
#include "files/xml_stream.h"

namespace kestrune::files::detail {
namespace {

// Parts kept for the next read only up to this total; a rare huge workbook
// gives its memory back.
constexpr size_t kKeptPartBytes = 8 << 20;

thread_local Scratch threadScratch;

}  // namespace

ScratchLease::ScratchLease() : s_(std::move(threadScratch)) {
  if (!s_.chunk) s_.chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  if (!s_.slice) s_.slice = std::make_unique_for_overwrite<char[]>(kXmlSlice);
}

ScratchLease::~ScratchLease() {
  size_t kept = 0;
  std::erase_if(s_.parts, [&](PartBuffer& p) {
    p.size = 0;
    if (kept + p.capacity > kKeptPartBytes) return true;
    kept += p.capacity;
    return false;
  });
  threadScratch = std::move(s_);
}

namespace {

std::uint16_t le16(std::string_view b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2))
                                                       << 16;
}
std::uint64_t le64(std::string_view b, size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4))
                                                       << 32;
}

// Where each entry's local header starts, read from the central directory in
// entry order. The archive reader takes only the name and extra field
// lengths from a local header before reading the data behind it, so a
// damaged header would otherwise go unnoticed.
class LocalHeaders {
 public:
  explicit LocalHeaders(std::string_view zip) : zip_(zip) { read(); }

  // True when entry i's local header lies inside the file, starts with its
  // signature and its name and extra field fit too.
  // Where entry i's data starts, once intact(i) holds.
  std::uint64_t dataStart(zip_uint64_t i) const {
    std::uint64_t at = offsets_[i];
    return at + 30 + le16(zip_, at + 26) + le16(zip_, at + 28);
  }
  std::uint64_t size() const { return zip_.size(); }

  bool intact(zip_uint64_t i) const {
    if (i >= offsets_.size()) return false;
    std::uint64_t at = offsets_[i];
    if (at > zip_.size() || zip_.size() - at < 30) return false;
    if (le32(zip_, at) != 0x04034b50u) return false;
    std::uint64_t rest = zip_.size() - at - 30;
    return std::uint64_t{le16(zip_, at + 26)} + le16(zip_, at + 28) <= rest;
  }

 private:
  bool fits(std::uint64_t at, std::uint64_t n) const {
    return at <= zip_.size() && zip_.size() - at >= n;
  }

  void read() {
    constexpr size_t kEnd = 22;
    if (zip_.size() < kEnd) return;
    // The end record is the last one whose directory lies before it.
    size_t lowest = zip_.size() - kEnd > 65535 ? zip_.size() - kEnd - 65535 : 0;
    for (size_t at = zip_.size() - kEnd + 1; at-- > lowest;) {
      if (le32(zip_, at) != 0x06054b50u) continue;
      std::uint64_t entries = le16(zip_, at + 10);
      std::uint64_t size = le32(zip_, at + 12);
      std::uint64_t offset = le32(zip_, at + 16);
      // A Zip64 end record, found through its locator just before this one.
      if (at >= 20 && le32(zip_, at - 20) == 0x07064b50u) {
        std::uint64_t record = le64(zip_, at - 20 + 8);
        if (!fits(record, 56) || le32(zip_, record) != 0x06064b50u) continue;
        entries = le64(zip_, record + 32);
        size = le64(zip_, record + 40);
        offset = le64(zip_, record + 48);
      }
      if (offset > at || size > at - offset) continue;
      walk(offset, entries);
      return;
    }
  }

  void walk(std::uint64_t at, std::uint64_t entries) {
    for (std::uint64_t k = 0; k < entries; ++k) {
      if (!fits(at, 46) || le32(zip_, at) != 0x02014b50u) return;
      std::uint64_t nameLen = le16(zip_, at + 28), extraLen = le16(zip_, at + 30),
                    commentLen = le16(zip_, at + 32);
      if (!fits(at + 46, nameLen + extraLen + commentLen)) return;
      std::uint64_t offset = le32(zip_, at + 42);
      if (offset == 0xffffffffu) {
        // The Zip64 extra field holds, in order, whichever of the sizes and
        // the offset did not fit in 32 bits.
        std::uint64_t p = at + 46 + nameLen, end = p + extraLen;
        bool found = false;
        while (!found && end - p >= 4) {
          std::uint16_t id = le16(zip_, p), len = le16(zip_, p + 2);
          if (end - p - 4 < len) return;
          if (id == 0x0001) {
            std::uint64_t field = p + 4;
            if (le32(zip_, at + 24) == 0xffffffffu) field += 8;
            if (le32(zip_, at + 20) == 0xffffffffu) field += 8;
            if (field + 8 > p + 4 + len) return;
            offset = le64(zip_, field);
            found = true;
          }
          p += 4 + std::uint64_t{len};
        }
        if (!found) return;
      }
      offsets_.push_back(offset);
      at += 46 + nameLen + extraLen + commentLen;
    }
  }

  std::string_view zip_;
  std::vector<std::uint64_t> offsets_;
};

// One decompressor per thread, re-used by every read on it.
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> threadDecompressor;

// A deflated part of known size inflated in one call, into the sink's room
// when it has room for all of it, else into the scratch buffer: several
// times faster than inflating piece by piece, and the same outcome for every
// input (the same checks follow, the same codes come out). Returns the
// error code, or an empty string; `have` is the size inflated.
std::string_view inflateWhole(std::string_view compressed, size_t size, bool keep, Scratch& scratch,
                              PartSink& sink, size_t& have, std::uint32_t& crc) {
  if (!threadDecompressor) threadDecompressor.reset(libdeflate_alloc_decompressor());
  if (!threadDecompressor) return "expanded_document_too_large";
  auto [into, room] = keep ? sink.space() : std::pair<char*, size_t>{};
  if (!into || room < size) {
    PartBuffer& buffer = scratch.inflated;
    if (buffer.capacity < std::max<size_t>(size, 1)) {
      buffer.data = std::make_unique_for_overwrite<char[]>(std::max<size_t>(size, 1));
      buffer.capacity = std::max<size_t>(size, 1);
    }
    into = buffer.data.get();
  }
  size_t used = 0;
  // Room for exactly the declared size: data that inflates to more is
  // refused as too large, as the piecewise read refuses it.
  libdeflate_result r = libdeflate_deflate_decompress_ex(
      threadDecompressor.get(), compressed.data(), compressed.size(), into, size, &used, &have);
  if (r != LIBDEFLATE_SUCCESS) return "expanded_document_too_large";
  // Summed in pieces of cache size.
  for (size_t at = 0; at < have; at += kChunk)
    crc = crc32(crc, into + at, std::min(kChunk, have - at));
  if (keep) sink.data(into, have);
  return {};
}

}  // namespace

std::string_view walkParts(std::string_view bytes, Scratch& scratch, PartSink& sink) {
  char* chunk = scratch.chunk.get();
  // The archive reader takes an empty file for an empty archive.
  if (bytes.empty()) return "invalid_office_document";
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return "invalid_office_document";
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return "invalid_office_document";
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, [](zip_t* z) { zip_discard(z); });
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || count > kMaxEntries) return "invalid_office_document";

  std::set<std::string, std::less<>> taken;
  zip_uint64_t total = 0;
  std::optional<LocalHeaders> headers;  // read once a taken part needs them
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* rawName = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!rawName) continue;
    std::string_view name(rawName);
    if (!takenPart(name)) continue;
    if (!taken.emplace(name).second) return "duplicate_document_part";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
      return "invalid_document_part";
    bool sized = st.valid & ZIP_STAT_SIZE;
    if (sized && st.size > kMaxPart) return "expanded_document_too_large";
    if (!headers) headers.emplace(bytes);
    if (!headers->intact(static_cast<zip_uint64_t>(i))) return "invalid_document_part";
    size_t have = 0;
    std::uint32_t crc = 0;
    std::uint64_t start = headers->dataStart(static_cast<zip_uint64_t>(i));
    bool whole = sized && (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE &&
                 (st.valid & ZIP_STAT_COMP_SIZE) && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                 st.encryption_method == ZIP_EM_NONE && start <= headers->size() &&
                 st.comp_size <= headers->size() - start;
    if (whole) {
      bool keep = sink.begin(name, static_cast<size_t>(st.size));
      std::string_view error =
          inflateWhole(bytes.substr(start, st.comp_size), static_cast<size_t>(st.size), keep,
                       scratch, sink, have, crc);
      if (!error.empty()) return error;
      if (have != st.size) return "expanded_document_too_large";
      if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) return "expanded_document_too_large";
      total += have;
      if (total > kMaxParts) return "expanded_document_too_large";
      if (keep) sink.finish(have);
      continue;
    }
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) return "invalid_document_part";
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fileGuard(file, zip_fclose);
    bool keep = sink.begin(name, sized ? static_cast<size_t>(st.size) : 0);
    // At most one byte past the part limit is read: enough to tell that the
    // part is too large.
    while (have <= kMaxPart) {
      auto [into, room] = keep ? sink.space() : std::pair<char*, size_t>{};
      if (!into) {
        into = chunk;
        room = kChunk;
      }
      // Pieces of cache size, so the sum and the parser find them in cache.
      size_t want = std::min({room, kChunk, kMaxPart + 1 - have});
      zip_int64_t n = zip_fread(file, into, want);
      if (n < 0) return "expanded_document_too_large";
      if (n == 0) break;
      // Summed while the data is still in cache.
      crc = crc32(crc, into, static_cast<size_t>(n));
      have += static_cast<size_t>(n);
      if (keep) sink.data(into, static_cast<size_t>(n));
    }
    if (have > kMaxPart) return "expanded_document_too_large";
    // Data that inflates to another size than declared is damaged (or a
    // bomb that understates itself).
    if (sized && have != st.size) return "expanded_document_too_large";
    // The archive reader stops at the declared size without always checking
    // the data against its checksum; a part that inflates to more than it
    // declares must not pass as a shorter one.
    if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) return "expanded_document_too_large";
    total += have;
    if (total > kMaxParts) return "expanded_document_too_large";
    if (keep) sink.finish(have);
  }
  return {};
}

}  // namespace kestrune::files::detail
