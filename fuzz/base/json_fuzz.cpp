// parseJson on arbitrary text, and the writer on whatever it accepts.
//
// The writer is not a perfect inverse of the reader (1.0 comes back as the
// integer 1, infinities as null), so the property is that its output reads
// back and is written again the same way, in every style. Doubles may move
// by their last bits: Boost.JSON 1.81 reads long numbers without exact
// rounding, so the shortest form the writer picks can re-read one ulp away
// (base/crashes/double_reread).
#include "base/json.h"
#include <cmath>

#include "fuzz_check.h"

using namespace kestrune;

namespace {

bool sameWritten(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number() && (a.is_double() || b.is_double())) {
    // A double that moves onto a whole number is written, and read, as an integer.
    double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.as_array(), &q = b.as_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!sameWritten(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.as_object(), &q = b.as_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
      if (i->key() != j->key() || !sameWritten(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

void walkFields(const json::value& v, int depth) {
  if (depth > 80) return;
  if (v.is_object()) {
    const auto& o = v.as_object();
    for (const auto& kv : o) {
      FUZZ_CHECK(findField(o, kv.key()) != nullptr);
      (void)stringField(o, kv.key());
      (void)boolField(o, kv.key());
      if (auto n = intField(o, kv.key())) FUZZ_CHECK(asInt64(*findField(o, kv.key())) == n);
      walkFields(kv.value(), depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) walkFields(e, depth + 1);
  } else {
    (void)asInt64(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto parsed = parseJson(fuzz::bytes(data, size));
  if (!parsed) return 0;
  walkFields(*parsed, 0);
  for (JsonStyle style : {JsonStyle{0, false}, JsonStyle{2, false}, JsonStyle{0, true},
                          JsonStyle{4, true}}) {
    std::string once = toJson(*parsed, style);
    std::string appended = "x";
    appendJson(appended, *parsed, style);
    FUZZ_CHECK(appended.substr(1) == once);
    if (style.escapeHtml)
      FUZZ_CHECK(once.find_first_of("<>&") == std::string::npos);
    if (style.indent == 0) FUZZ_CHECK(once.find('\n') == std::string::npos);
    auto back = parseJson(once);
    FUZZ_CHECK(back.has_value());
    std::string twice = toJson(*back, style);
    if (twice != once) {
      auto again = parseJson(twice);
      FUZZ_CHECK(again.has_value() && sameWritten(*again, *back));
    }
  }
  return 0;
}
