// SHA-256, random bytes and record files of src/base, which take the system's
// own services on Windows builds (CNG, the Windows file API): the same
// answers on either system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/error.h"
#include "base/file_io.h"
#include "base/random.h"
#include "base/sha256.h"
#include "test_support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The third input is 56 bytes long: with the padding byte and the 8-byte length it needs 65 bytes,
// so it spills into a second 64-byte block.
TEST(SystemCrypto, Sha256KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input.size();

  // Incremental in odd pieces, and again after reset().
  Sha256 h;
  std::string million(1000000, 'a');
  for (int round = 0; round < 2; ++round) {
    // 4099 is 64 * 64 + 3, so the pieces do not line up with the hash's 64-byte blocks. The last
    // piece is shorter, 3943 bytes, because substr stops at the end.
    for (size_t at = 0; at < million.size(); at += 4099)
      h.update(std::string_view(million).substr(at, 4099));
    // Index 3 is the million-letter case, so the order of the table matters here.
    EXPECT_EQ(h.finishHex(), cases[3].digest);
    h.reset();
  }
}

TEST(SystemCrypto, Sha256OfAFile) {
  test::TempDir dir;
  fs::path file = dir.path() / "数据.bin";
  std::string bytes;
  // Multiplying by 7 runs through all 256 byte values before repeating, so zero bytes and line
  // endings are among the data.
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(file, std::ios::binary) << bytes;
  auto digest = sha256FileHex(file);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, sha256Hex(bytes));
  EXPECT_FALSE(sha256FileHex(dir.path() / "missing"));
}

TEST(SystemCrypto, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string r = randomBytes(16);
    ASSERT_EQ(r.size(), 16u);
    seen.insert(r);
  }
  // Two equal draws of 16 random bytes are too unlikely to happen by chance, so a smaller set
  // means the generator repeats itself.
  EXPECT_EQ(seen.size(), 50u);
  std::string hex = randomHex(8);
  // Each byte becomes two hex digits, so 8 bytes give 16.
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SystemFiles, AtomicWriteReplacesAndLeavesNoTemporary) {
  test::TempDir dir;
  fs::path sub = dir.path() / "a" / "b";
  ASSERT_TRUE(makeDirs(sub));
  // Making a directory that already exists must succeed too.
  ASSERT_TRUE(makeDirs(sub));
  fs::path file = sub / "record.json";
  ASSERT_TRUE(writeFileAtomic(file, "first"));
  ASSERT_TRUE(writeFileAtomic(file, "second, longer"));
  auto text = readFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second, longer");
  size_t entries = 0;
  // Counts the regular files beside the record, so a leftover temporary file would make it 2.
  for (const auto& e : fs::directory_iterator(sub)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
  // The file holds 14 bytes; a limit of 3 must give an error and not the first 3 bytes.
  auto limited = readFile(file, 3);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "file too large");
  EXPECT_FALSE(readFile(sub / "missing"));
  // A file where a directory should be.
  EXPECT_FALSE(makeDirs(file / "c"));
}

TEST(SystemFiles, ErrorTextsAreTheSystems) {
  // Error number 2 is ENOENT, and its wording is compared exactly.
  EXPECT_EQ(errnoText(2), "No such file or directory");
  EXPECT_EQ(systemError("open x", 2).message(), "open x: No such file or directory");
}

}  // namespace
}  // namespace kestrune
