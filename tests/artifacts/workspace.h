// A workspace directory for artifact tests, with helpers to place files in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/sha256.h"
#include "test_support/temp_dir.h"

namespace kestrune::test {

class Workspace {
 public:
  Workspace() {
    root_ = std::filesystem::canonical(dir_.path()) / "ws";
    std::filesystem::create_directories(root_);
    outside_ = std::filesystem::canonical(dir_.path()) / "outside";
    std::filesystem::create_directories(outside_);
  }
  // The workspace (resolved) and a directory beside it.
  std::string root() const { return root_.string(); }
  std::string outside() const { return outside_.string(); }
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  static std::string write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return sha256Hex(bytes);
  }
  std::string put(const std::string& relative, const std::string& bytes) const {
    return write(at(relative), bytes);
  }
  // A file of this size made of holes, without writing the bytes.
  static void sparse(const std::string& path, off_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    if (truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate");
  }

 private:
  TempDir dir_;
  std::filesystem::path root_, outside_;
};

inline std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace kestrune::test
