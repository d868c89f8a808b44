// The taken parts of an Office archive, inflated with every limit and check
// and handed to a sink as they inflate; what the Word and the Excel readers
// share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::files::detail {

inline constexpr std::int64_t kMaxEntries = 2048;
inline constexpr std::uint64_t kMaxPart = 16777216;
inline constexpr std::uint64_t kMaxParts = 33554432;

inline bool takenPart(std::string_view name) {
  return name == "word/document.xml" || name == "xl/sharedStrings.xml" ||
         (name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml"));
}

// Room for the text of a part of `size` bytes: the text is never longer than
// the XML it comes from, and a bounded read stops soon after the limit.
inline size_t textCapacity(size_t size, size_t limit) {
  return size <= limit ? size : limit + 4096;
}

// Part names with their bytes, in any order, names unique.
using PartViews = std::vector<std::pair<std::string_view, std::string_view>>;

// Inflated data arrives in pieces of this size; the buffer is re-used.
constexpr size_t kChunk = 1 << 18;

// Room for one part, filled by inflating into it.
struct PartBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
};

// Buffers a read keeps between calls on the same thread, since first use of
// fresh memory costs far more than the work done in it.
struct Scratch {
  std::unique_ptr<char[]> chunk;
  std::unique_ptr<char[]> slice;
  std::vector<PartBuffer> parts;  // workbook parts held for the second pass
  // A whole part inflated at once, for a sink that offers no room of its
  // own; at most one part's size (16 MiB), so it is kept.
  PartBuffer inflated;
};
// The thread's scratch for the duration of one read (a nested read on the
// same thread simply starts with empty buffers).
class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() { return &s_; }
  Scratch& operator*() { return s_; }

 private:
  Scratch s_;
};

// Receives a taken part's data as it inflates. `begin` returns false to have
// the part checked but not kept; `space` may offer the place the next data
// is inflated into (else it goes to the shared chunk buffer); `finish`
// follows only once the part passed every check.
struct PartSink {
  virtual ~PartSink() = default;
  virtual bool begin(std::string_view name, size_t declared) = 0;
  virtual std::pair<char*, size_t> space() { return {nullptr, 0}; }
  virtual void data(const char* bytes, size_t n) = 0;
  virtual void finish(size_t size) = 0;
};

// Walks the archive in entry order, inflating every taken part with all the
// limits and checks, and hands each part's data to the sink. Returns the
// error code, or an empty string.
std::string_view walkParts(std::string_view bytes, Scratch& scratch, PartSink& sink);

}  // namespace kestrune::files::detail
