#include "files/documents.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>

#include "fixture.h"

namespace kestrune::files::test {
namespace {

// A ZIP archive made entry by entry, for documents no ordinary writer makes.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                    bool store = false) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(sink);
  zip_t* z = zip_open_from_source(sink, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, 0);  // duplicates allowed only via rename
    if (i < 0) {
      // Add under a placeholder name, then give it the duplicate name in raw form.
      zip_int64_t j =
          zip_file_add(z, ("dup-" + std::to_string(zip_get_num_entries(z, 0))).c_str(), s, 0);
      EXPECT_GE(j, 0);
    }
    if (store) zip_set_file_compression(z, zip_get_num_entries(z, 0) - 1, ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  zip_source_open(sink);
  std::string out;
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_source_read(sink, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  zip_source_close(sink);
  zip_source_free(sink);
  return out;
}

// Renames every occurrence of a name in an archive's headers (same length).
std::string renameEntries(std::string zip, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = zip.find(from, p)) != std::string::npos; p += to.size())
    zip.replace(p, from.size(), to);
  return zip;
}

std::uint32_t le32(const std::string& b, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
void put32(std::string& b, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rewrites the uncompressed size of every entry, in the central directory
// and in the local headers, so that the archive understates what it holds.
void setDeclaredSizes(std::string& zip, std::uint32_t size) {
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  size_t count =
      static_cast<unsigned char>(zip[eocd + 10]) | static_cast<unsigned char>(zip[eocd + 11]) << 8;
  size_t p = le32(zip, eocd + 16);
  for (size_t i = 0; i < count; ++i) {
    ASSERT_EQ(le32(zip, p), 0x02014b50u);
    put32(zip, p + 24, size);
    size_t local = le32(zip, p + 42);
    put32(zip, local + 22, size);
    size_t n = static_cast<unsigned char>(zip[p + 28]) | static_cast<unsigned char>(zip[p + 29])
                                                             << 8;
    size_t m = static_cast<unsigned char>(zip[p + 30]) | static_cast<unsigned char>(zip[p + 31])
                                                             << 8;
    size_t k = static_cast<unsigned char>(zip[p + 32]) | static_cast<unsigned char>(zip[p + 33])
                                                             << 8;
    p += 46 + n + m + k;
  }
}

std::string doc(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

TEST(TextExtension, LowerCaseLastExtension) {
  for (const char* yes : {"a.txt", "b/c.MD", "x.Json", "d.tsv", "e.LOG", "f.csv", "g.tar.txt"})
    EXPECT_TRUE(textExtension(yes)) << yes;
  for (const char* no : {"a.docx", "txt", "a.txt/b", "a.pdf", "a.txt.bak", "a.doc"})
    EXPECT_FALSE(textExtension(no)) << no;
}

TEST(DocumentText, ParagraphsTabsBreaks) {
  EXPECT_EQ(*documentText(doc(
                "<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>")),
            "Hello\nWorld\n");
  EXPECT_EQ(
      *documentText(doc(
          R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr><w:r><w:t>a</w:t><w:tab/><w:t xml:space="preserve"> b &amp; c</w:t><w:br/><w:t>d</w:t></w:r></w:p>)")),
      "\ta\t b & c\nd\n");
  EXPECT_EQ(documentText("").error().message(), "document_body_missing");
  for (
      const char* bad :
      {"<w:document><w:body>", "not xml", "<a></b>",
       R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]><d><t>&b;</t></d>)",
       "<d><t>&undefined;</t></d>", R"(<!DOCTYPE d SYSTEM "file:///etc/passwd"><d/>)"})
    EXPECT_EQ(documentText(bad).error().message(), "invalid_document_xml") << bad;
}

TEST(DocumentText, StopsSoonAfterTheLimit) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "<w:p><w:r><w:t>0123456789</w:t></w:r></w:p>";
  body += "<broken";  // never reached
  auto text = documentText(doc(body));
  ASSERT_TRUE(text);
  EXPECT_GT(text->size(), kTextLimit);
  EXPECT_LT(text->size(), kTextLimit + 100);
  EXPECT_FALSE(documentTextUnbounded(doc(body)));
}

TEST(ArchiveXML, LimitsAndErrors) {
  auto parts = archiveXML(makeZip({{"word/document.xml", "<d/>"},
                                   {"word/styles.xml", "x"},
                                   {"xl/worksheets/sheet1.xml", "s"},
                                   {"xl/worksheets/_rels/a.xml", "r"}}));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 2u);
  EXPECT_EQ(parts->at("word/document.xml"), "<d/>");

  auto code = [](const std::string& zip) {
    auto r = archiveXML(zip);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(code("PK\x03\x04 garbage"), "invalid_office_document");
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 2049; ++i) many.push_back({"f" + std::to_string(i), ""});
  EXPECT_EQ(code(makeZip(many)), "invalid_office_document");
  many.pop_back();
  EXPECT_EQ(code(makeZip(many)), "ok");

  // Two entries under one taken name.
  std::string dup =
      renameEntries(makeZip({{"word/document.xml", "<a/>"}, {"word/documenX.xml", "<b/>"}}),
                    "word/documenX.xml", "word/document.xml");
  EXPECT_EQ(code(dup), "duplicate_document_part");

  // A part over 16 MiB, and parts over 32 MiB together (both compress well).
  std::string big(16777217, 'a');
  EXPECT_EQ(code(makeZip({{"word/document.xml", big}})), "expanded_document_too_large");
  big.pop_back();
  EXPECT_EQ(code(makeZip({{"xl/worksheets/sheet1.xml", big},
                          {"xl/worksheets/sheet2.xml", big},
                          {"xl/worksheets/sheet3.xml", "x"}})),
            "expanded_document_too_large");

  // A declared size that lies: the archive says 10 bytes, the data inflates to 16 MiB.
  std::string bomb = makeZip({{"word/document.xml", big}});
  setDeclaredSizes(bomb, 10);
  EXPECT_EQ(code(bomb), "expanded_document_too_large");
  std::string huge = makeZip({{"word/document.xml", std::string(40 << 20, ' ')}});
  setDeclaredSizes(huge, 10);
  EXPECT_EQ(code(huge), "expanded_document_too_large");

  // A damaged entry: its stored data no longer matches the checksum.
  std::string stored = makeZip({{"word/document.xml", "<document>text</document>"}}, true);
  stored[stored.find("text")] = 'T';
  EXPECT_EQ(code(stored), "expanded_document_too_large");
}

template <class T>
std::string codeOf(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Deflated parts are inflated whole in one call; damage must give the same
// codes there as in the piece-by-piece read, through every reader, and a
// sound part the same text.
TEST(ArchiveXML, WholePartInflateRefusesDamageLikeThePiecewiseRead) {
  std::string body;
  for (int i = 0; i < 3000; ++i)
    body += "<w:p><w:r><w:t>paragraph " + std::to_string(i) + "</w:t></w:r></w:p>";
  const std::string xml = doc(body);
  const std::string deflated = makeZip({{"word/styles.xml", "<s/>"}, {"word/document.xml", xml}});
  const std::string stored =
      makeZip({{"word/styles.xml", "<s/>"}, {"word/document.xml", xml}}, true);
  auto dataOf = [](const std::string& z) {
    // The document part's data follows its local header's name.
    size_t at = z.find("word/document.xml");
    return at + 17;
  };
  std::string flipped = deflated;
  flipped[dataOf(flipped) + 40] ^= 0x55;
  std::string longer = deflated;  // declares more than the data holds
  setDeclaredSizes(longer, static_cast<std::uint32_t>(xml.size() + 5));
  std::string shorter = deflated;  // declares less than the data holds
  setDeclaredSizes(shorter, static_cast<std::uint32_t>(xml.size() - 5));
  std::string badSum = deflated;  // the central directory's checksum of the part
  {
    size_t central = badSum.rfind("word/document.xml");
    ASSERT_EQ(le32(badSum, central - 46), 0x02014b50u);
    badSum[central - 46 + 16] ^= 1;
  }
  struct Case {
    const char* what;
    const std::string& zip;
    const char* code;
  } cases[] = {
      {"deflated", deflated, "ok"},
      {"stored", stored, "ok"},
      {"damaged data", flipped, "expanded_document_too_large"},
      {"declared longer", longer, "expanded_document_too_large"},
      {"declared shorter", shorter, "expanded_document_too_large"},
      {"wrong checksum", badSum, "expanded_document_too_large"},
  };
  auto expected = documentTextUnbounded(xml);
  ASSERT_TRUE(expected);
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(archiveXML(c.zip)), c.code) << c.what;
    EXPECT_EQ(codeOf(readDocument("a.docx", c.zip)), c.code) << c.what;
    EXPECT_EQ(codeOf(readDocumentUnbounded("a.docx", c.zip)), c.code) << c.what;
    if (std::string_view(c.code) != "ok") continue;
    EXPECT_EQ(archiveXML(c.zip)->at("word/document.xml"), xml) << c.what;
    EXPECT_EQ(*readDocumentUnbounded("a.docx", c.zip), *expected) << c.what;
    EXPECT_EQ(*readDocument("a.docx", c.zip), *expected) << c.what;
  }
  // A workbook part goes through the same path into the workbook's buffers.
  std::string sheet =
      R"(<worksheet><sheetData><row><c r="A1"><v>7</v></c></row></sheetData></worksheet>)";
  std::string book = makeZip({{"xl/worksheets/sheet1.xml", sheet}});
  EXPECT_EQ(codeOf(readDocument("a.xlsx", book)), "ok");
  std::string badBook = book;
  setDeclaredSizes(badBook, static_cast<std::uint32_t>(sheet.size() + 1));
  EXPECT_EQ(codeOf(readDocument("a.xlsx", badBook)), "expanded_document_too_large");
}

TEST(ArchiveXML, EmptyFileIsNotAnOfficeDocument) {
  EXPECT_EQ(codeOf(archiveXML("")), "invalid_office_document");
  for (const char* name : {"empty.docx", "empty.xlsx"})
    EXPECT_EQ(codeOf(readDocument(name, "")), "invalid_office_document") << name;
}

TEST(ArchiveXML, DamagedLocalHeaderOfATakenPart) {
  auto zip = makeZip({{"word/styles.xml", "<s/>"}, {"word/document.xml", doc("<w:p/>")}});
  auto localHeader = [&](const std::string& z, std::string_view name) {
    // Local headers carry the name 30 bytes after their signature.
    size_t at = z.find(std::string(name));
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(le32(z, at - 30), 0x04034b50u);
    return at - 30;
  };
  ASSERT_TRUE(archiveXML(zip));

  std::string damaged = zip;
  damaged[localHeader(damaged, "word/document.xml")] = 'X';
  EXPECT_EQ(codeOf(archiveXML(damaged)), "invalid_document_part");
  EXPECT_EQ(codeOf(readDocument("a.docx", damaged)), "invalid_document_part");

  // An entry that is not taken is never opened, so its header does not matter.
  std::string other = zip;
  other[localHeader(other, "word/styles.xml")] = 'X';
  EXPECT_TRUE(archiveXML(other));

  // A header that points past the end of the file.
  std::string cut = zip;
  size_t eocd = cut.rfind(std::string("PK\x05\x06", 4));
  size_t central = le32(cut, eocd + 16);
  size_t second = central + 46 +
                  (static_cast<unsigned char>(cut[central + 28]) |
                   static_cast<unsigned char>(cut[central + 29]) << 8);
  ASSERT_EQ(le32(cut, second), 0x02014b50u);
  put32(cut, second + 42, static_cast<std::uint32_t>(cut.size() - 10));
  EXPECT_EQ(codeOf(archiveXML(cut)), "invalid_document_part");
}

TEST(SpreadsheetText, LayoutSortingAndValues) {
  DocumentParts parts;
  parts["xl/sharedStrings.xml"] =
      R"(<sst xmlns="x"><si><t>plain</t></si><si><r><t>ri</t></r><r><rPr/><t>ch</t></r></si><si><t>a</t><rPh><t>phonetic</t></rPh></si></sst>)";
  auto sheet = [](const std::string& cells) {
    return R"(<worksheet xmlns="x"><sheetData><row r="1">)" + cells +
           "</row></sheetData></worksheet>";
  };
  parts["xl/worksheets/sheet1.xml"] = sheet(
      R"(<c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1"><f>1+1</f><v>42</v></c><c r="E1"><f t="shared" si="0"/><v>7</v></c><c r="F1" t="inlineStr"><is><t>in</t><r><t>line</t></r></is></c><c r="G1"/><c r="H1" t="b"><v>1</v></c>)");
  parts["xl/worksheets/sheet10.xml"] = sheet(R"(<c r="A1"><v>10</v></c>)");
  parts["xl/worksheets/sheet2.xml"] = sheet(R"(<c r="A1" t="str"><v>two</v></c>)");
  auto text = spreadsheetText(parts);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(
      *text,
      "XLSX stored cell values (formulas are cached, not recalculated; formatting is omitted).\n"
      "\n[xl/worksheets/sheet1.xml]\n"
      "A1\tplain\nB1\trich\nC1\ta\nD1\t42 [cached formula]\nE1\t7\nF1\tinline\nG1\t\nH1\t1\n"
      "\n[xl/worksheets/sheet10.xml]\nA1\t10\n"
      "\n[xl/worksheets/sheet2.xml]\nA1\ttwo\n");
}

TEST(SpreadsheetText, Errors) {
  auto code = [](DocumentParts parts) {
    auto r = spreadsheetText(parts);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string okSheet =
      R"(<worksheet><sheetData><row><c r="A1" t="s"><v>0</v></c></row></sheetData></worksheet>)";
  const std::string oneString = "<sst><si><t>x</t></si></sst>";
  EXPECT_EQ(code({}), "spreadsheet_missing");
  EXPECT_EQ(code({{"xl/sharedStrings.xml", oneString}}), "spreadsheet_missing");
  EXPECT_EQ(code({{"xl/sharedStrings.xml", "<sst>"}, {"xl/worksheets/sheet1.xml", okSheet}}),
            "invalid_shared_strings");
  EXPECT_EQ(code({{"xl/sharedStrings.xml", oneString}, {"xl/worksheets/sheet1.xml", okSheet}}),
            "ok");
  EXPECT_EQ(code({{"xl/sharedStrings.xml", oneString}, {"xl/worksheets/sheet1.xml", "<worksheet"}}),
            "invalid_sheet_xml");
  for (const char* v : {"1", "-1", "x", "", "99999999999999999999"}) {
    std::string sheet = R"(<worksheet><sheetData><row><c r="A1" t="s"><v>)" + std::string(v) +
                        "</v></c></row></sheetData></worksheet>";
    EXPECT_EQ(code({{"xl/sharedStrings.xml", oneString}, {"xl/worksheets/sheet1.xml", sheet}}),
              "invalid_shared_string_index")
        << v;
  }
  // The whole sheet is decoded: XML damage after a bad index, or after the
  // text limit stopped the writing, is still found.
  EXPECT_EQ(
      code(
          {{"xl/sharedStrings.xml", oneString},
           {"xl/worksheets/sheet1.xml",
            R"(<worksheet><sheetData><row><c r="A1" t="s"><v>5</v></c></row><row></sheetData></worksheet>)"}}),
      "invalid_sheet_xml");
  std::string longSheet = "<worksheet><sheetData>";
  for (int i = 0; longSheet.size() < 300000; ++i)
    longSheet += R"(<row><c r="A)" + std::to_string(i) + R"("><v>)" + std::string(100, 'v') +
                 "</v></c></row>";
  EXPECT_EQ(code({{"xl/worksheets/sheet1.xml", longSheet + "</sheetData></worksheet>"}}), "ok");
  EXPECT_EQ(code({{"xl/worksheets/sheet1.xml", longSheet + "<row></sheetData></worksheet>"}}),
            "invalid_sheet_xml");
  EXPECT_EQ(code({{"xl/worksheets/sheet1.xml", longSheet + "</sheetData></worksheet><x>"}}),
            "invalid_sheet_xml");
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><sst><si><t>&c;</t></si></sst>)";
  EXPECT_EQ(code({{"xl/sharedStrings.xml", laughs}, {"xl/worksheets/sheet1.xml", okSheet}}),
            "invalid_shared_strings");
}

// ---- documents made by an independent writer ----

const char* kPython = "/usr/bin/python3";

bool pythonHas(const char* module) {
  std::string cmd = std::string(kPython) + " -c 'import " + module + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

int runPython(const fs::path& script, const std::string& args) {
  std::string cmd = std::string(kPython) + " " + script.string() + " " + args;
  return std::system(cmd.c_str());
}

class Documents : public FilesFixture {};

TEST_F(Documents, ReadsWordAndExcelFilesFromAnotherWriter) {
  if (!pythonHas("docx") || !pythonHas("openpyxl")) GTEST_SKIP() << "python3-docx/openpyxl missing";
  fs::path script = tmp_.path() / "make.py";
  writeBytes(script, R"py(import sys, docx, openpyxl
d = docx.Document()
d.add_paragraph("Hello")
p = d.add_paragraph("Tab")
p.add_run().add_tab()
p.add_run("after <&> 中文")
d.save(sys.argv[1] + "/report.docx")
wb = openpyxl.Workbook()
ws = wb.active
ws["A1"] = "name"
ws["B1"] = 3.5
ws["C1"] = "=B1*2"
ws2 = wb.create_sheet("Second")
ws2["B2"] = True
wb.save(sys.argv[1] + "/book.xlsx")
)py");
  ASSERT_EQ(runPython(script, granted().string()), 0);
  auto word = readFile("report.docx");
  ASSERT_EQ(word.Status, "completed") << word.Error;
  EXPECT_NE(word.Text.find("Hello\nTab\tafter <&> 中文\n"), std::string::npos) << word.Text;
  auto book = readFile("book.xlsx");
  ASSERT_EQ(book.Status, "completed") << book.Error;
  EXPECT_NE(
      book.Text.find("[xl/worksheets/sheet1.xml]\nA1\tname\nB1\t3.5\nC1\t [cached formula]\n"),
      std::string::npos)
      << book.Text;
  EXPECT_NE(book.Text.find("[xl/worksheets/sheet2.xml]\nB2\t1\n"), std::string::npos) << book.Text;
}

TEST_F(Documents, WrittenFilesOpenInOtherReadersAndOurs) {
  auto docx = writeFile("out.docx", "line <1>\n\tsecond & 'x'\n");
  ASSERT_EQ(docx.Status, "completed") << docx.Error;
  std::string csv = "h1,h2\n=SUM(A1:A3),\"quoted, comma\"\n";
  auto xlsx = writeFile("out.xlsx", csv);
  ASSERT_EQ(xlsx.Status, "completed") << xlsx.Error;

  EXPECT_EQ(readFile("out.docx").Text, "line <1>\n\tsecond & 'x'\n\n");
  EXPECT_EQ(
      readFile("out.xlsx").Text,
      "XLSX stored cell values (formulas are cached, not recalculated; formatting is omitted).\n"
      "\n[xl/worksheets/sheet1.xml]\nA1\th1\nB1\th2\nA2\t=SUM(A1:A3)\nB2\tquoted, comma\n");

  // Package layout: Deflate, no directory entries, zero DOS date and time.
  std::string bytes = readBytes(granted() / "out.xlsx");
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(zip_get_num_entries(z, 0), 5);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    EXPECT_FALSE(std::string(st.name).ends_with("/"));
  }
  zip_discard(z);
  // The local header's time and date fields (offsets 10 to 13) are zero.
  EXPECT_EQ(bytes.substr(10, 4), std::string(4, '\0'));

  if (!pythonHas("docx") || !pythonHas("openpyxl")) GTEST_SKIP() << "python3-docx/openpyxl missing";
  fs::path script = tmp_.path() / "check.py";
  writeBytes(script, R"py(import sys, docx, openpyxl
d = docx.Document(sys.argv[1] + "/out.docx")
assert [p.text for p in d.paragraphs] == ["line <1>", "\tsecond & 'x'", ""], [p.text for p in d.paragraphs]
wb = openpyxl.load_workbook(sys.argv[1] + "/out.xlsx")
ws = wb["Report"]
rows = [[c.value for c in r] for r in ws.iter_rows()]
assert rows == [["h1", "h2"], ["=SUM(A1:A3)", "quoted, comma"]], rows
assert ws["A2"].data_type == "s", ws["A2"].data_type
)py");
  EXPECT_EQ(runPython(script, granted().string()), 0);
}

TEST(WriteDocument, CsvFormulaGuardAndNormalisation) {
  struct Case {
    const char* path;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"a.csv", "=SUM(A1:A3),+1,-5,@cmd,text\n", "'=SUM(A1:A3),'+1,'-5,'@cmd,text\n"},
      {"a.CSV", "  =1,x\r\n", "'  =1,x\n"},
      {"a.csv", "\" =1\",b\n", "' =1,b\n"},
      {"a.csv", "a,b\r\n\r\nc,d", "a,b\nc,d\n"},
      {"a.csv", "\"x,y\",\"he said \"\"hi\"\"\",\"multi\nline\"\n",
       "\"x,y\",\"he said \"\"hi\"\"\",\"multi\nline\"\n"},
      {"a.csv", " lead,\\.,,", "\" lead\",\"\\.\",,\n"},
      {"a.csv", "", ""},
      {"a.json", "{not json", "{not json"},
      {"a.txt", "=1", "=1"},
  };
  for (const auto& c : cases) {
    auto r = writeDocument(c.path, c.content);
    ASSERT_TRUE(r) << c.content << " " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.content;
  }
  struct Bad {
    const char* path;
    std::string content;
    const char* code;
  };
  const Bad bad[] = {
      {"a.csv", "a,b\n1,2,3\n", "invalid_csv"},
      {"a.xlsx", "a,b\n1,2,3\n", "xlsx_content_must_be_csv"},
      {"a.csv", "a\"b\n", "invalid_csv"},
      {"a.csv", "\"open\n", "invalid_csv"},
      {"a.csv", "\"a\"b\n", "invalid_csv"},
      {"a.txt", std::string("a\0", 2), "utf8_text_required"},
      {"a.txt", "\xff", "utf8_text_required"},
      {"a.pdf", "x", "output_format_not_supported"},
      {"a", "x", "output_format_not_supported"},
  };
  for (const auto& b : bad) {
    auto r = writeDocument(b.path, b.content);
    ASSERT_FALSE(r) << b.content;
    EXPECT_EQ(r.error().message(), b.code) << b.content;
  }
}

TEST(WriteDocument, WorkbookLimits) {
  std::string records;
  for (int i = 0; i < 10000; ++i) records += "r" + std::to_string(i) + "\n";
  EXPECT_TRUE(writeDocument("a.xlsx", records));
  records += "one more\n";
  EXPECT_EQ(writeDocument("a.xlsx", records).error().message(), "xlsx_content_must_be_csv");

  std::string wide;
  for (int i = 1; i <= 256; ++i) wide += (i > 1 ? "," : "") + std::to_string(i);
  auto ok = writeDocument("w.xlsx", wide);
  ASSERT_TRUE(ok);
  auto parts = archiveXML(*ok);
  ASSERT_TRUE(parts);
  const auto& sheet = parts->at("xl/worksheets/sheet1.xml");
  EXPECT_NE(
      sheet.find(R"(<c r="IV1" t="inlineStr"><is><t xml:space="preserve">256</t></is></c></row>)"),
      std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="AZ1")"), std::string::npos);
  EXPECT_EQ(writeDocument("w.xlsx", wide + ",257").error().message(), "too_many_columns");

  auto empty = writeDocument("e.xlsx", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(
      archiveXML(*empty)->at("xl/worksheets/sheet1.xml"),
      R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData></sheetData></worksheet>)");
}

TEST(WriteDocument, WordParagraphsAndEscaping) {
  auto paragraphs = [](const std::string& content) {
    auto bytes = writeDocument("d.docx", content);
    EXPECT_TRUE(bytes);
    return archiveXML(*bytes)->at("word/document.xml");
  };
  const std::string p = R"(<w:p><w:r><w:t xml:space="preserve">)";
  const std::string e = "</w:t></w:r></w:p>";
  std::string xml = paragraphs("a\nb\n");
  EXPECT_NE(xml.find("<w:body>" + p + "a" + e + p + "b" + e + p + e + "</w:body></w:document>"),
            std::string::npos)
      << xml;
  xml = paragraphs("");
  EXPECT_NE(xml.find("<w:body>" + p + e + "</w:body>"), std::string::npos);
  xml = paragraphs("x<y\tz\r");
  EXPECT_NE(xml.find(p + "x&lt;y&#x9;z&#xD;" + e), std::string::npos);
}

TEST(Escaped, ReplacesMarkupAndNonCharacters) {
  EXPECT_EQ(escaped("&<>\"'\t\n\r"), "&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;");
  EXPECT_EQ(escaped("a\x01"
                    "b\xEF\xBF\xBE"
                    "c\xEF\xBF\xBF"
                    "中"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD"
            "中");
}

}  // namespace
}  // namespace kestrune::files::test
