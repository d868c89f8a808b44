// Runs the local UI server in front of a company server root until standard
// input closes, for whole-process comparisons.
//
// usage: localui_bench_proxy ROOT ARCHIVE.zip   (prints "port N" and "cookie NAME=KEY")
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "base/file_io.h"
#include "localui/server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: localui_bench_proxy ROOT ARCHIVE.zip\n";
    return 2;
  }
  auto archive = kestrune::readFile(argv[2]);
  if (!archive) {
    std::cerr << archive.error().message() << "\n";
    return 1;
  }
  char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  auto server = kestrune::localui::Server::start(argv[1], *archive, std::filesystem::path(tmpl) / "company-ui");
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  std::cout << "port " << (*server)->port() << "\ncookie " << (*server)->cookieName() << "=" << (*server)->key()
            << std::endl;
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  (*server)->close();
  std::filesystem::remove_all(tmpl);
}
