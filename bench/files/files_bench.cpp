// Times the document reader against an inflate-and-tokenise floor, and
// "local_read_file" calls through Execute. Prints "name seconds" lines
// (best of several runs) for run.sh to compare.
#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "base/file_io.h"
#include "files/documents.h"
#include "files/files.h"

using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

double best(int runs, const std::function<void()>& fn) {
  double out = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    fn();
    out = std::min(out, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return out;
}

// Best times of two functions run in alternation, so that a noisy shared
// machine slows both alike.
std::pair<double, double> bestPair(int runs, const std::function<void()>& a,
                                   const std::function<void()>& b) {
  double ta = 1e9, tb = 1e9;
  for (int i = 0; i < runs; ++i) {
    ta = std::min(ta, best(1, a));
    tb = std::min(tb, best(1, b));
  }
  return {ta, tb};
}

std::uint32_t le16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The floor: find the parts in the central directory, inflate each with zlib
// into one re-used buffer and tokenise it with Expat, doing nothing else.
struct Floor {
  std::vector<unsigned char> out;
  size_t tokens = 0;

  void run(const std::string& zip, bool (*taken)(std::string_view)) {
    size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    size_t count = le16(zip, end + 10);
    size_t p = le32(zip, end + 16);
    for (size_t i = 0; i < count; ++i) {
      size_t nameLen = le16(zip, p + 28);
      std::string_view name(zip.data() + p + 46, nameLen);
      size_t compressed = le32(zip, p + 20), size = le32(zip, p + 24), local = le32(zip, p + 42);
      if (taken(name)) {
        size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
        if (out.size() < size) out.resize(size);
        z_stream z{};
        inflateInit2(&z, -MAX_WBITS);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
        z.avail_in = static_cast<uInt>(compressed);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(size);
        inflate(&z, Z_FINISH);
        inflateEnd(&z);
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, this);
        XML_SetElementHandler(
            parser,
            [](void* s, const XML_Char*, const XML_Char**) { ++static_cast<Floor*>(s)->tokens; },
            [](void* s, const XML_Char*) { ++static_cast<Floor*>(s)->tokens; });
        XML_SetCharacterDataHandler(
            parser, [](void* s, const XML_Char*, int) { ++static_cast<Floor*>(s)->tokens; });
        XML_Parse(parser, reinterpret_cast<const char*>(out.data()), static_cast<int>(size),
                  XML_TRUE);
        XML_ParserFree(parser);
      }
      p += 46 + nameLen + le16(zip, p + 30) + le16(zip, p + 32);
    }
  }
};

bool docxPart(std::string_view n) { return n == "word/document.xml"; }
bool xlsxPart(std::string_view n) {
  return n == "xl/sharedStrings.xml" ||
         (n.starts_with("xl/worksheets/sheet") && n.ends_with(".xml"));
}

// The size of a read's text, or the code the reader refused the input with:
// a refused fixture is a figure to report, never a text to use.
struct Read {
  size_t size = 0;
  std::string refused;
};
Read measure(Result<std::string> r) {
  if (!r) return {0, r.error().message()};
  return {r->size(), {}};
}

struct Fixture {
  const char* file;
  const char* label;  // the figure's name in the output
  bool (*parts)(std::string_view);
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: files_bench <fixture dir>\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  constexpr int kRuns = 5;
  size_t sink = 0;
  Floor floor;
  static constexpr Fixture kFixtures[] = {
      {"bench.docx", "docx", docxPart},
      {"bench.xlsx", "xlsx", xlsxPart},
      {"bench2.xlsx", "xlsx2", xlsxPart},
      {"refused.docx", "refused-docx", docxPart},
  };
  for (const Fixture& f : kFixtures) {
    auto bytes = readFile(dir / f.file);
    if (!bytes) {
      std::printf("%s-missing %s\n", f.label, bytes.error().message().c_str());
      continue;
    }
    std::string name = "a";
    name += files::lowerExtension(f.file);
    // A refused input is reported once, with its code, and not timed.
    Read first = measure(files::readDocument(name, *bytes));
    if (!first.refused.empty()) {
      std::printf("%s-refused %s\n", f.label, first.refused.c_str());
      continue;
    }
    std::printf("%s-answer %.5f\n", f.label,
                best(kRuns, [&] { sink += measure(files::readDocument(name, *bytes)).size; }));
    // The full parse is the read itself without the 128 KiB stop: the same
    // parts inflated and checked, the same text built. Timed in alternation
    // with the floor.
    Read full = measure(files::readDocumentUnbounded(name, *bytes));
    if (!full.refused.empty()) {
      std::printf("%s-full-refused %s\n", f.label, full.refused.c_str());
      continue;
    }
    auto [fullTime, floorTime] = bestPair(
        9, [&] { sink += measure(files::readDocumentUnbounded(name, *bytes)).size; },
        [&] { floor.run(*bytes, f.parts); });
    std::printf("%s-full %.5f\n", f.label, fullTime);
    std::printf("%s-floor %.5f\n", f.label, floorTime);
    // The same through the separate steps, which hold every part in memory.
    auto parts = files::archiveXML(*bytes);
    if (!parts) {
      std::printf("%s-steps-refused %s\n", f.label, parts.error().message().c_str());
      continue;
    }
    std::printf("%s-steps-full %.5f\n", f.label, best(kRuns, [&] {
                  auto p = files::archiveXML(*bytes);
                  if (!p) return;
                  if (f.parts == docxPart) {
                    auto doc = p->find("word/document.xml");
                    if (doc != p->end())
                      sink += measure(files::documentTextUnbounded(doc->second)).size;
                  } else {
                    sink += measure(files::spreadsheetTextUnbounded(*p)).size;
                  }
                }));
  }

  // Execute "local_read_file" of a 4 KiB text file.
  auto granted = dir / "granted";
  std::filesystem::create_directories(granted);
  std::ofstream(granted / "small.txt") << std::string(4096, 'x');
  files::Files service(dir / "journal");
  auto grant = service.Add(granted, false, true);
  files::Frame frame;
  frame.Type = "call";
  frame.Tool = "local_read_file";
  frame.ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() +
                    3600;
  frame.Arguments = json::object{{"path", "small.txt"}};
  frame.GrantID = grant->ID;
  frame.GrantVersion = grant->Version;
  auto ctx = Context::background();
  constexpr int kCalls = 20000;
  std::vector<double> times;
  times.reserve(kCalls);
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto t = Clock::now();
    sink += service.Execute(ctx, frame).Text.size();
    times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::nth_element(times.begin(), times.begin() + kCalls / 2, times.end());
  std::printf("execute-read-calls-per-second %.0f\n", kCalls / total);
  std::printf("execute-read-p50 %.7f\n", times[kCalls / 2]);
  std::fprintf(stderr, "(%zu %zu)\n", sink, floor.tokens);
  return 0;
}
