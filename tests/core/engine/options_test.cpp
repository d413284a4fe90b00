/*
 * Checks that the C++ option table kBoosterOptions matches the parameters of `_Booster.__init__`
 * in the Python stub, in order. stub_booster_parameters reads the stub text and pulls each
 * parameter's name, annotation and default out with a regex. annotation_of gives the annotation
 * text each OptionKind should carry. The test compares both lists entry by entry, and also
 * requires every entry to have a doc string.
 */
#include "core/engine/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fq::engine {
namespace {

struct StubParameter {
  std::string name, annotation, default_text;
};

// The parameters of `_Booster.__init__` in the stub the package ships.
std::vector<StubParameter> stub_booster_parameters() {
  // If the file cannot be opened, the text stays empty, every find fails, and the function returns
  // an empty list for the size check to catch.
  std::ifstream in(std::string(FQ_TEST_DATA_DIR) + "/../../src/fen_quill/_fen_quill.pyi");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stub = text.str();
  const std::size_t cls = stub.find("class _Booster:");
  // The search starts at the class header, so an `__init__` that appears earlier in the stub for
  // another class cannot match.
  const std::size_t init = stub.find("def __init__(", cls);
  const std::size_t end = stub.find(") -> None", init);
  if (cls == std::string::npos || init == std::string::npos || end == std::string::npos) return {};
  const std::string body = stub.substr(init, end - init);
  // A line such as "\n    depth: int = 6," gives name depth, annotation int and default 6. The
  // lazy annotation stops before " = ", and a parameter with no default or no trailing comma is
  // skipped.
  const std::regex line(R"(\n\s+(\w+): ([^=\n]+?) = ([^,\n]+),)");
  std::vector<StubParameter> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  return out;
}

// All unsigned widths share "int", and each optional kind adds " | None". The "?" fallback is
// reached only for a value outside the listed enumerators.
std::string annotation_of(OptionKind kind) {
  switch (kind) {
    case OptionKind::U8:
    case OptionKind::U16:
    case OptionKind::U32:
    case OptionKind::U64:
      return "int";
    case OptionKind::F32:
    case OptionKind::F64:
      return "float";
    case OptionKind::Bool:
      return "bool";
    case OptionKind::OptF32:
    case OptionKind::OptF64:
      return "float | None";
    case OptionKind::OptText:
      return "str | None";
    case OptionKind::OptU64:
      return "int | None";
  }
  return "?";
}

TEST(BoosterOptions, TableAgreesWithTheShippedStub) {
  const std::vector<StubParameter> stub = stub_booster_parameters();
  // Entries are matched by position, so both lists must keep the same order as well as the same
  // length.
  ASSERT_EQ(stub.size(), kBoosterOptions.size());
  for (std::size_t i = 0; i < stub.size(); ++i) {
    const OptionInfo& o = kBoosterOptions[i];
    SCOPED_TRACE(o.name);
    EXPECT_EQ(stub[i].name, o.name);
    EXPECT_EQ(stub[i].default_text, o.default_text);
    EXPECT_EQ(stub[i].annotation, annotation_of(o.kind));
    EXPECT_FALSE(o.doc.empty());
  }
}

}  // namespace
}  // namespace fq::engine
