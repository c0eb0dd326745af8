// Module labels for crash tracebacks: the label lists of a manifest folder and the
// thread that replaces the process-wide map with them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap_temp_dir.h"
#include "connect/bootstrap/module_labels.h"

namespace {

// The label map is shared by the whole process, so it is cleared before and after each test.
class ModuleLabels : public ::testing::Test {
 protected:
  void SetUp() override { reset_module_labels(); }
  void TearDown() override { reset_module_labels(); }
  bootstrap_temp_dir dir;
};

TEST_F(ModuleLabels, LinesOfALabelList) {
  struct label_case {
    const char* name;
    std::string lines;
    module_label_map expected;  // relative path -> label
  };
  // The path must end in .dll or .exe in any case, so v1.dll/file is skipped. Lines are cut at the
  // line feed only: a carriage return stays at the end of the path and spoils the extension. In
  // A|b|c.dll the label is A and the rest, b|c.dll, is the path.
  const std::vector<label_case> cases = {
      {"label and path", "Core Runtime|bin/core.dll\n", {{"bin/core.dll", "Core Runtime"}}},
      {"extension case ignored", "Tool|bin/tool.EXE\nLib|bin/lib.Dll\n", {{"bin/tool.EXE", "Tool"}, {"bin/lib.Dll", "Lib"}}},
      {"no bar: the line is label and path", "bin/plain.dll\n", {{"bin/plain.dll", "bin/plain.dll"}}},
      {"only the first bar splits", "A|b|c.dll\n", {{"b|c.dll", "A"}}},
      {"later line replaces the label", "One|m.dll\nTwo|m.dll\n", {{"m.dll", "Two"}}},
      {"other extensions skipped", "Doc|readme.txt\nLib|lib.so\nNone|noext\nDir|v1.dll/file\n", {}},
      {"carriage return keeps the line out", "Lib|bin/lib.dll\r\nTool|bin/t.exe\r\n", {}},
      {"last line without line feed", "Lib|bin/last.dll", {{"bin/last.dll", "Lib"}}},
      {"empty lines", "\n\nLib|x.exe\n\n", {{"x.exe", "Lib"}}},
  };
  for (const label_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps one case's list from being read in the next.
    bootstrap_temp_dir root;
    root.write("manifests/.lf/product.list", c.lines);
    module_label_map expected;
    // Keys are full paths: the root, a slash and the path as written in the list.
    for (const auto& [rel, label] : c.expected) expected[root.path() + "/" + rel] = label;
    EXPECT_EQ(read_module_labels(root.wide()), expected);
  }
}

TEST_F(ModuleLabels, ListsAreTakenInNameOrderAndOnlyListFilesCount) {
  // Written before a.list so that creation order differs from name order. The label Second wins
  // for m.dll because b.list is read later.
  dir.write("manifests/.lf/b.list", "Second|m.dll\n");
  dir.write("manifests/.lf/a.list", "First|m.dll\nOnlyA|a.dll\n");
  dir.write("manifests/.lf/c.txt", "Text|t.dll\n");
  // A folder is not read as a list, even with a matching name.
  dir.make_dir("manifests/.lf/d.list");
  dir.write("manifests/other.list", "Elsewhere|e.dll\n");
  const module_label_map map = read_module_labels(dir.wide());
  EXPECT_EQ(map, (module_label_map{{dir.at("m.dll"), "Second"}, {dir.at("a.dll"), "OnlyA"}}));
  EXPECT_TRUE(read_module_labels(dir.wide_at("missing")).empty());
  EXPECT_TRUE(read_module_labels(u"").empty());
}

TEST_F(ModuleLabels, OversizedListAddsNothing) {
  // The valid first line would show up if the list were read in part; the whole file has to be
  // skipped, while the small list beside it still counts.
  std::string big = "Lib|kept.dll\n";
  while (big.size() <= kLabelListBytesMax) big += "# filler line of a list that is too long to be read\n";
  dir.write("manifests/.lf/big.list", big);
  dir.write("manifests/.lf/small.list", "Small|s.dll\n");
  EXPECT_EQ(read_module_labels(dir.wide()), (module_label_map{{dir.at("s.dll"), "Small"}}));
}

TEST_F(ModuleLabels, ReaderThreadReplacesTheWholeMap) {
  dir.write("manifests/.lf/p.list", "Core|bin/core.dll\n");
  {
    module_label_reader reader(dir.wide());
    // The map may be checked only after the join, which also leaves the reader no longer joinable.
    reader.join();
    EXPECT_FALSE(reader.joinable());
  }
  EXPECT_EQ(module_label_for(dir.at("bin/core.dll")), "Core");
  // Lookup compares the path with its case, unlike the extension check in the lists.
  EXPECT_FALSE(module_label_for(dir.at("bin/CORE.dll")));

  // A second run with nothing to read empties the map.
  { module_label_reader reader(dir.wide_at("empty")); }  // joined by its destructor
  EXPECT_TRUE(module_labels_snapshot().empty());
}

}  // namespace
