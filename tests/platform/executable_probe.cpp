// Prints executablePath() on standard output. With "wait" it first reads a
// line from standard input, so that a test can move the file meanwhile.
#include <iostream>
#include <string>

#include "platform/paths.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "wait") {
    std::string line;
    std::getline(std::cin, line);
  }
  auto path = kestrune::platform::executablePath();
  if (!path) {
    std::cerr << path.error().message() << "\n";
    return 1;
  }
  std::cout << path->string();
  return 0;
}
