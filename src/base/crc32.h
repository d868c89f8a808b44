// CRC-32 as ZIP archives and zlib compute it (the reflected polynomial
// 0xEDB88320): crc32(0, data, n) is the checksum of data, and a running sum
// continues with crc32(previous, more, m).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

// The fastest form this processor runs: carry-less multiplication folding on
// x86-64 processors that have it, the table form everywhere else.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t n);

// The table form alone (slicing by eight), on any processor; the reference
// the folding form is tested against.
std::uint32_t crc32Portable(std::uint32_t crc, const void* data, std::size_t n);

// Whether crc32 uses the folding form on this processor.
bool crc32Folds();

}  // namespace kestrune
