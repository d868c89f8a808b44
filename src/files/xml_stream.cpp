#include "files/xml_stream.h"

#include <cstdlib>
#include <cstring>

namespace kestrune::files::detail {

namespace {

// The parser's memory. A full parse hands the parser a whole part (up to
// 16 MiB) as its input buffer; fresh memory of that size costs more to touch
// than parsing it, so the one large block is kept per thread and re-used.
// Everything else, and every bounded read, uses plain malloc.
struct LargeBlock {
  void* ptr = nullptr;
  size_t capacity = 0;
  bool used = false;
  ~LargeBlock() { std::free(ptr); }
};
constexpr size_t kLargeBlock = 1 << 20;
thread_local LargeBlock largeBlock;

void* xmlMalloc(size_t n) {
  LargeBlock& block = largeBlock;
  if (n < kLargeBlock || block.used) return std::malloc(n);
  if (block.capacity < n) {
    std::free(block.ptr);
    block.ptr = std::malloc(n);
    block.capacity = block.ptr ? n : 0;
    if (!block.ptr) return nullptr;
  }
  block.used = true;
  return block.ptr;
}
void xmlFree(void* p) {
  LargeBlock& block = largeBlock;
  if (p && p == block.ptr) {
    block.used = false;
    return;
  }
  std::free(p);
}
void* xmlRealloc(void* p, size_t n) {
  LargeBlock& block = largeBlock;
  if (!p || p != block.ptr) return std::realloc(p, n);
  if (n <= block.capacity) return p;
  void* grown = std::malloc(n);
  if (!grown) return nullptr;
  std::memcpy(grown, p, block.capacity);
  block.used = false;
  return grown;
}

}  // namespace

const XML_Memory_Handling_Suite kXmlMemory{&xmlMalloc, &xmlRealloc, &xmlFree};

}  // namespace kestrune::files::detail
