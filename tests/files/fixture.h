// A granted directory inside a temporary directory, a journal beside it, and
// frames for calls into it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "files/files.h"
#include "test_support/temp_dir.h"

namespace kestrune::files::test {

namespace fs = std::filesystem;

// Replaces whatever the file held. The parent directory must already exist, as ofstream does not
// create one.
inline void writeBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, so check existence separately where the difference
// matters.
inline std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole seconds since the epoch, the unit ExpiresAt is compared in.
inline std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FilesFixture : public ::testing::Test {
 protected:
  // Both directories must exist before Add, which refuses a missing path. If the assertion fails,
  // the test body does not run.
  void SetUp() override {
    fs::create_directories(granted());
    fs::create_directories(outside());
    files_ = std::make_unique<Files>(tmp_.path() / "journal");
    auto g = files_->Add(granted(), true, true);
    ASSERT_TRUE(g) << g.error().message();
    grant_ = *g;
  }

  fs::path granted() const { return tmp_.path() / "granted"; }
  fs::path outside() const { return tmp_.path() / "outside"; }

  // Also the name of this device's directory inside the journal.
  static constexpr const char* kDevice = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
  static constexpr std::int64_t kOwner = 7;

  // Without a callID each frame gets a fresh one. To repeat an operation, keep the frame or pass
  // the same ID.
  Frame frame(std::string tool, json::object args, std::string callID = "") {
    Frame f;
    f.Type = "call";
    f.CallID = callID.empty() ? randomID() : std::move(callID);
    f.TaskID = "7a5c7a5c7a5c7a5c7a5c7a5c7a5c7a5c";
    f.DeviceID = kDevice;
    f.OwnerUserID = kOwner;
    f.Tool = std::move(tool);
    f.ExpiresAt = nowSeconds() + 300;
    f.Arguments = std::move(args);
    f.AgentID = "agent-1";
    f.ThreadID = "thread-1";
    // Uses the fixture's own grant; a test with another grant must replace GrantID.
    f.GrantID = grant_.ID;
    f.GrantVersion = grant_.Version;
    return f;
  }

  FileResult call(std::string tool, json::object args) {
    return files_->Execute(Context::background(), frame(std::move(tool), std::move(args)));
  }
  FileResult readFile(std::string path) {
    return call("local_read_file", {{"path", path}});
  }
  FileResult listDir(std::string path) { return call("local_list_directory", {{"path", path}}); }
  FileResult writeFile(std::string path, std::string content) {
    return call("local_write_file", {{"path", path}, {"content", content}});
  }

  // Declared before files_ so that it is destroyed after it, and the directory outlives the object
  // using it.
  kestrune::test::TempDir tmp_;
  std::unique_ptr<Files> files_;
  Grant grant_;
};

}  // namespace kestrune::files::test
