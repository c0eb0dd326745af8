// Discovery of the program's installation: the two layouts, the module folders they
// register, the ids they take, and the extend closure of manifest folders.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap_temp_dir.h"
#include "connect/bootstrap/framework/dlm_manager.h"
#include "connect/bootstrap/framework/load_point.h"
#include "connect/bootstrap/manifest_roots.h"
#include "connect/bootstrap/product_identity.h"
#include "platform/app_env.h"

namespace {

// Each text id pairs with the byte array below it. The bytes follow the printed digits from left
// to right, with no field swapped: "0f35b609" is 0F 35 B6 09. kIdA is in lower case and the other
// two in upper case, so parsing is tried with both.
const char* kIdA = "0f35b609-4cf9-43ba-8af9-a451665b0c5a";
const uuid16 kBytesA = {0x0F, 0x35, 0xB6, 0x09, 0x4C, 0xF9, 0x43, 0xBA, 0x8A, 0xF9, 0xA4, 0x51, 0x66, 0x5B, 0x0C, 0x5A};
const char* kIdB = "5496400D-D980-43F8-A903-F98D7AB639F9";
const uuid16 kBytesB = {0x54, 0x96, 0x40, 0x0D, 0xD9, 0x80, 0x43, 0xF8, 0xA9, 0x03, 0xF9, 0x8D, 0x7A, 0xB6, 0x39, 0xF9};
const char* kIdC = "112088E4-6045-4ADC-8368-59399908DF88";
const uuid16 kBytesC = {0x11, 0x20, 0x88, 0xE4, 0x60, 0x45, 0x4A, 0xDC, 0x83, 0x68, 0x59, 0x39, 0x99, 0x08, 0xDF, 0x88};
// The application id before any setup runs. It differs from the three ids above, so a test can
// tell a kept id from a replaced one.
const uuid16 kStartAppId = {0x72, 0x08, 0xD7, 0x77, 0xA1, 0x68, 0x4D, 0x1E, 0xB3, 0xDF, 0xE6, 0xD1, 0x58, 0x44, 0x56, 0x87};

const char* kSettings[] = {"OSTSRC", kModuleDirSetting, kExtraModuleBaseSetting, kExtraModulePathSetting};

// An empty sub and an absent sub are different values: the default is present but empty, and
// std::nullopt means the entry has no platform subfolder at all.
module_path_entry folder_entry(const std::u16string& folder, std::vector<std::u16string> names,
                               std::optional<std::u16string> sub = u"", const std::string& platform = "") {
  module_path_entry e;
  e.platform = platform;
  e.folder = folder;
  e.platform_subfolder = std::move(sub);
  e.subfolders = std::move(names);
  e.flag = 1;
  return e;
}

// Used for failure messages only. It narrows each UTF-16 unit to one char, which is readable as
// long as the paths are ASCII.
std::string describe(const std::vector<module_path_entry>& entries) {
  std::string out;
  for (const module_path_entry& e : entries) {
    out += "[" + std::string(e.folder.begin(), e.folder.end()) + " | " + e.platform + " | " +
           (e.platform_subfolder ? std::string(e.platform_subfolder->begin(), e.platform_subfolder->end()) : "<none>") +
           " |";
    for (const auto& n : e.subfolders) out += " " + std::string(n.begin(), n.end());
    out += "] ";
  }
  return out;
}

class ManifestSetup : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  // The manager, load point, product identity and environment outlive a test, so they are cleared
  // on both sides of it. Table tests also call this in each pass, because SetUp runs once per
  // test, not once per case. It leaves app_id alone; a loop that may change the id must restore it
  // itself.
  static void reset_all() {
    reset_dlm_manager();
    rtl_reset_loadpoint();
    reset_product_identity();
    for (const char* name : kSettings) unset_env_string(name);
  }

  static std::vector<module_path_entry> registered() {
    dlm_manager* manager = get_dlm_manager();
    // Without a manager the list is empty, so this can be called before any setup has succeeded.
    return manager ? manager->module_paths() : std::vector<module_path_entry>{};
  }

  void expect_registered(const std::vector<module_path_entry>& expected) {
    const std::vector<module_path_entry> got = registered();
    EXPECT_EQ(got, expected) << "got " << describe(got) << "\nwanted " << describe(expected);
  }

  bootstrap_temp_dir dir;
  // Passed to the setup calls, which overwrite it when an installation record supplies an
  // application id.
  uuid16 app_id = kStartAppId;
};

TEST_F(ManifestSetup, PlatformTreeIsRecognisedByItsFolderNames) {
  struct tree_case {
    const char* program;
    platform_status status;
    std::vector<std::u16string> names;
  };
  // The folder holding the program leads the names and obj follows, unless it is obj itself, which
  // is listed once. The last three cases are refused: AMD64_win shows that the platform name is
  // matched with its case, and amd64_win/p.exe lacks the folder level between platform and
  // program.
  const std::vector<tree_case> cases = {
      {"x/amd64_win/obj/p.exe", E_OK, {u"obj"}},
      {"x/amd64_win/bin/p.exe", E_OK, {u"bin", u"obj"}},
      {"x/i386_win/tools/p.exe", E_OK, {u"tools", u"obj"}},
      {"x/AMD64_win/bin/p.exe", E_TRY_AGAIN, {}},
      {"x/linux/bin/p.exe", E_TRY_AGAIN, {}},
      {"x/amd64_win/p.exe", E_TRY_AGAIN, {}},
  };
  for (const tree_case& c : cases) {
    SCOPED_TRACE(c.program);
    reset_all();
    ASSERT_EQ(setup_modules_platform_tree(app_id, dir.wide_at(c.program), nullptr, false), c.status);
    // A layout that does not match must leave neither a manager nor a load point behind.
    if (c.status != E_OK) {
      EXPECT_EQ(get_dlm_manager(), nullptr);
      EXPECT_TRUE(rtl_get_loadpoint_w().empty());
      continue;
    }
    ASSERT_NE(get_dlm_manager(), nullptr);
    EXPECT_EQ(get_dlm_manager()->root(), dir.wide_at("x"));
    EXPECT_EQ(rtl_get_loadpoint_w(), dir.wide_at("x"));
    // The tree's root is registered as an empty folder name, relative to the manager's root, not
    // as an absolute path.
    expect_registered({folder_entry(u"", c.names)});
  }
  EXPECT_EQ(app_id, kStartAppId);
}

TEST_F(ManifestSetup, InstallationIdsReplaceOnlyWhenGivenAndReadable) {
  struct ids_case {
    const char* name;
    std::string record;
    uuid16 identity, component, app;
  };
  // rootpkg supplies the product identity, rootid the component code and scope the application id.
  // The last record ends without a line feed, and then even its complete rootpkg line is ignored:
  // identity stays zero and the other two keep their defaults.
  const std::vector<ids_case> cases = {
      {"all three ids",
       std::string("rootpkg = ") + kIdA + "\nrootid = " + kIdB + "\nscope = " + kIdC + "\n", kBytesA, kBytesB, kBytesC},
      {"zero scope keeps the application id", std::string("rootpkg = ") + kIdA + "\n", kBytesA,
       kDefaultInstallerComponentCode, kStartAppId},
      {"malformed record changes nothing", std::string("rootpkg = ") + kIdA + "\nscope = " + kIdC, uuid16{},
       kDefaultInstallerComponentCode, kStartAppId},
  };
  for (const ids_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both layouts must treat the record alike. They find it in the manifests folder under the
    // product folder, which is two levels above the program in the tree and the program's own
    // folder otherwise.
    for (bool tree : {true, false}) {
      reset_all();
      // The previous pass may have replaced the id, as the first case does with kBytesC, and
      // reset_all does not restore it.
      app_id = kStartAppId;
      const std::string product = tree ? "t" : "f";
      dir.write(product + "/manifests/.installed", c.record);
      const std::u16string program = dir.wide_at(product + (tree ? "/amd64_win/bin/p.exe" : "/p.exe"));
      ASSERT_EQ(tree ? setup_modules_platform_tree(app_id, program, nullptr, false)
                     : setup_modules_program_folder(app_id, program, nullptr),
                E_OK);
      EXPECT_EQ(current_product_identity(), c.identity);
      EXPECT_EQ(installer_component_code(), c.component);
      EXPECT_EQ(app_id, c.app);
    }
  }
}

TEST_F(ManifestSetup, CandidateWithTheInstallationsOwnRecordIsNoChange) {
  dir.write("x/manifests/.installed", std::string("rootpkg = ") + kIdA + "\n");
  // The candidate gets no record of its own here; the one under x is what makes both layouts
  // answer E_NO_CHANGE. CandidateRootRegistrations makes a similar call without that record and
  // gets E_OK.
  const std::u16string candidate = dir.wide_at("cand");
  EXPECT_EQ(setup_modules_platform_tree(app_id, dir.wide_at("x/amd64_win/bin/p.exe"), &candidate, false), E_NO_CHANGE);
  EXPECT_EQ(setup_modules_program_folder(app_id, dir.wide_at("x/p.exe"), &candidate), E_NO_CHANGE);
  // E_NO_CHANGE is decided before any state is touched, so there is no manager and the identity in
  // the record has not been taken.
  EXPECT_EQ(get_dlm_manager(), nullptr);
  EXPECT_EQ(current_product_identity(), uuid16{});
  // Inside the candidate, the installation's own record is not looked at.
  EXPECT_EQ(setup_modules_platform_tree(app_id, dir.wide_at("x/amd64_win/bin/p.exe"), &candidate, true), E_OK);
}

TEST_F(ManifestSetup, SourceTreeSetsOstsrcAndRootsAtTheTree) {
  // An empty record in text/ostranemanifest is enough to mark a source tree; its content does not
  // matter. The second record carries an id so that the test can show it is passed over.
  dir.write("src/text/ostranemanifest/.installed", "");
  dir.write("src/manifests/.installed", std::string("rootpkg = ") + kIdA + "\n");
  ASSERT_EQ(setup_modules_platform_tree(app_id, dir.wide_at("src/amd64_win/obj/p.exe"), nullptr, false), E_OK);
  EXPECT_EQ(get_env_string("OSTSRC"), dir.at("src"));
  EXPECT_EQ(rtl_get_loadpoint_w(), dir.wide_at("src"));
  // The tree is taken as a candidate the program lies in: the root is not registered again
  // and the installation record's ids are not taken.
  expect_registered({folder_entry(u"", {u"obj"})});
  EXPECT_EQ(current_product_identity(), uuid16{});
}

TEST_F(ManifestSetup, CandidateRootRegistrations) {
  // Making cand/inner also makes cand. The folders outside/nothing and extra/none are left out on
  // purpose for the cases that need a missing folder.
  dir.make_dir("outside/modules");
  dir.make_dir("cand/inner");
  dir.make_dir("extra/more");
  struct candidate_case {
    const char* name;
    bool inside;
    std::optional<std::string> module_dir;            // relative to the temp folder
    std::optional<std::pair<std::string, std::string>> extra;  // base (relative), path
    std::vector<std::string> folders;                  // registered folders, "" = module root
  };
  // Expected order is module root, extra folder, then the installation root x, which is added only
  // when the program lies outside the candidate. A module folder outside the candidate registers
  // its parent in place of the module root: outside/modules gives outside. One that is missing or
  // inside the candidate changes nothing. The extra folder is base joined with path, so extra and
  // more give extra/more; it adds no entry when it is missing or repeats the candidate, and x is
  // never listed twice.
  const std::vector<candidate_case> cases = {
      {"outside, no settings", false, std::nullopt, std::nullopt, {"", "x"}},
      {"module folder outside the candidate", false, "outside/modules", std::nullopt, {"outside", "x"}},
      {"module folder inside the candidate", false, "cand/inner", std::nullopt, {"", "x"}},
      {"module folder that does not exist", false, "outside/nothing", std::nullopt, {"", "x"}},
      {"extra folder", false, std::nullopt, std::make_pair("extra", "more"), {"", "extra/more", "x"}},
      {"extra folder equal to the root", false, std::nullopt, std::make_pair("x", ""), {"", "x"}},
      {"extra folder equal to the candidate", false, std::nullopt, std::make_pair("cand", ""), {"", "x"}},
      {"extra folder missing", false, std::nullopt, std::make_pair("extra", "none"), {"", "x"}},
      {"inside, no settings", true, std::nullopt, std::nullopt, {""}},
      {"inside, extra folder", true, std::nullopt, std::make_pair("extra", "more"), {"", "extra/more"}},
      {"inside, extra equal to the candidate", true, std::nullopt, std::make_pair("cand", ""), {""}},
  };
  const std::u16string candidate = dir.wide_at("cand");
  for (const candidate_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    if (c.module_dir) set_env_string(kModuleDirSetting, dir.at(*c.module_dir));
    if (c.extra) {
      set_env_string(kExtraModuleBaseSetting, dir.at(c.extra->first));
      set_env_string(kExtraModulePathSetting, c.extra->second);
    }
    ASSERT_EQ(setup_modules_platform_tree(app_id, dir.wide_at("x/amd64_win/bin/p.exe"), &candidate, c.inside), E_OK);
    // Settings and installation root only add folders; the manager and the load point stay at the
    // candidate in every case.
    EXPECT_EQ(get_dlm_manager()->root(), candidate);
    EXPECT_EQ(rtl_get_loadpoint_w(), candidate);
    std::vector<module_path_entry> expected;
    // The empty name must stay empty, because the module root is registered relative to the
    // manager; the other folders are registered with absolute paths.
    for (const std::string& f : c.folders) expected.push_back(folder_entry(f.empty() ? u"" : dir.wide_at(f), {u"bin", u"obj"}));
    expect_registered(expected);
  }
}

TEST_F(ManifestSetup, ProgramFolderRegistersBothWordSizes) {
  struct folder_case {
    const char* program;
    const char* folder;
    std::optional<std::u16string> own_sub, alt_sub;
  };
  // A last folder named exactly 64 is taken off the root and becomes the subfolder of the
  // program's own entry: app/64/p.exe gives root app with own subfolder 64 and none for i386_win.
  // Without it the own entry has no subfolder and the i386_win entry gets 32. The name 640 is not
  // cut, so the whole component has to match.
  const std::vector<folder_case> cases = {
      {"app/p.exe", "app", std::nullopt, u"32"},
      {"app/64/p.exe", "app", u"64", std::nullopt},
      {"app/640/p.exe", "app/640", std::nullopt, u"32"},
  };
  for (const folder_case& c : cases) {
    SCOPED_TRACE(c.program);
    reset_all();
    ASSERT_EQ(setup_modules_program_folder(app_id, dir.wide_at(c.program), nullptr), E_OK);
    EXPECT_EQ(get_dlm_manager()->root(), dir.wide_at(c.folder));
    EXPECT_EQ(rtl_get_loadpoint_w(), dir.wide_at(c.folder));
    expect_registered({folder_entry(u"", {u""}, c.own_sub), folder_entry(u"", {u""}, c.alt_sub, "i386_win")});
  }
  EXPECT_EQ(app_id, kStartAppId);
}

TEST_F(ManifestSetup, ProgramFolderWithCandidate) {
  dir.make_dir("extra/more");
  set_env_string(kExtraModuleBaseSetting, dir.at("extra"));
  set_env_string(kExtraModulePathSetting, "more");
  // With a candidate, the candidate becomes the root, so the program's folder app can no longer be
  // the empty name and is registered by its full path. The candidate and the extra folder come
  // first and search obj only.
  const std::u16string candidate = dir.wide_at("cand");
  ASSERT_EQ(setup_modules_program_folder(app_id, dir.wide_at("app/64/p.exe"), &candidate), E_OK);
  EXPECT_EQ(rtl_get_loadpoint_w(), candidate);
  expect_registered({folder_entry(u"", {u"obj"}), folder_entry(dir.wide_at("extra/more"), {u"obj"}),
                     folder_entry(dir.wide_at("app"), {u""}, u"64"),
                     folder_entry(dir.wide_at("app"), {u""}, std::nullopt, "i386_win")});
}

TEST_F(ManifestSetup, ModuleManagerFailures) {
  // No folder to root the manager at.
  EXPECT_EQ(setup_modules_program_folder(app_id, u"p.exe", nullptr), E_INIT_FAILED);
  // The load point must stay unset when no manager could be made.
  EXPECT_TRUE(rtl_get_loadpoint_w().empty());

  // A manager that already exists is used again; one that is full refuses the folders.
  ASSERT_TRUE(create_dlm_manager(dir.wide_at("first"), u"", 0));
  ASSERT_EQ(setup_modules_program_folder(app_id, dir.wide_at("app/p.exe"), nullptr), E_OK);
  EXPECT_EQ(get_dlm_manager()->root(), dir.wide_at("first"));
  ASSERT_EQ(setup_modules_program_folder(app_id, dir.wide_at("app/p.exe"), nullptr), E_OK);
  // Repeating the same setup adds nothing: the program's own entry and the i386_win entry are
  // still the only two.
  EXPECT_EQ(registered().size(), 2u);
  // The counter makes each filler folder distinct, so that every addition is a new entry and the
  // loop reaches the limit.
  for (size_t i = 0; registered().size() < dlm_manager::kMaxModulePaths; ++i) {
    ASSERT_EQ(get_dlm_manager()->add_module_path(folder_entry(u"/filler/" + to_wide(std::to_string(i)), {u""})), 0);
  }
  // The successful calls above have set the load point. Clearing it here lets the last check show
  // that the failing calls do not set it.
  rtl_reset_loadpoint();
  EXPECT_EQ(setup_modules_platform_tree(app_id, dir.wide_at("x/amd64_win/bin/p.exe"), nullptr, false), E_ERROR);
  const std::u16string candidate = dir.wide_at("cand");
  // Another folder and a candidate make this call ask for entries the full manager does not hold
  // yet; entries already registered could not show the refusal.
  EXPECT_EQ(setup_modules_program_folder(app_id, dir.wide_at("other/p.exe"), &candidate), E_ERROR);
  EXPECT_TRUE(rtl_get_loadpoint_w().empty());
}

// These tests work on paths and records alone, so the fixture resets no global state; the label
// test below clears the label map itself.
class ManifestRoot : public ::testing::Test {
 protected:
  bootstrap_temp_dir dir;
};

TEST_F(ManifestRoot, ShortestFolderOfTheExtendClosure) {
  struct root_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;  // folder, content
    std::string start;
    std::string root;
  };
  // Each extend path is taken relative to the folder of its record, and the shortest folder
  // reached wins. In the chain, p/deep/manifests leads to common/m, and ../../b from there gives
  // b. Paths are normalised before they are compared, so ../../b/../b/./ counts as b. Records that
  // extend each other must not loop forever. ABC/m is no shorter than abc/m, so the start is kept.
  // A malformed record loses its extends but still counts as a folder, and the walk goes on: z is
  // dropped and y is found.
  const std::vector<root_case> cases = {
      {"no record", {}, "p/manifests", "p/manifests"},
      {"chain", {{"p/deep/manifests", "extend = \"../../../common/m\"\n"}, {"common/m", "extend += \"../../b\"\n"}},
       "p/deep/manifests", "b"},
      {"two records extend each other",
       {{"long/manifests", "extend = \"../../s\"\n"}, {"s", "extend = \"../long/manifests/\"\nextend += \"../long/./manifests\"\n"}},
       "long/manifests", "s"},
      {"extend that only looks long", {{"aaaa/manifests", "extend = \"../../b/../b/./\"\n"}}, "aaaa/manifests", "b"},
      {"extend differing only in case", {{"abc/m", "extend = \"../../ABC/m\"\n"}}, "abc/m", "abc/m"},
      {"malformed record drops its extends", {{"p/m", "extend = \"../../s\"\nbits = 64"}}, "p/m", "p/m"},
      {"later records still followed after a bad one",
       {{"p/m", "extend = \"../../bad/m\"\nextend += \"../../ok/m\"\n"},
        {"bad/m", "extend = \"../../z\"\nversion += 1\n"},
        {"ok/m", "extend = \"../../y\"\n"}},
       "p/m", "y"},
  };
  for (const root_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of earlier cases stay on disk until the test ends, so a case must use its own folders
    // or overwrite their records, as the cases starting at p/m do.
    for (const auto& [folder, content] : c.records) dir.write(folder + "/.installed", content);
    EXPECT_EQ(find_manifest_root(dir.wide_at(c.start)), dir.wide_at(c.root));
  }
  EXPECT_TRUE(find_manifest_root(u"").empty());
}

TEST_F(ManifestRoot, LongExtendChainsAreCapped) {
  // f0 extends f1, f1 extends f2, ...; each later folder has a shorter name.
  const int count = 100;
  // Name i has 100 - i letters z after the f, so every step is shorter than the last and the
  // result tells how far the walk went. The count must exceed kManifestWalkMax, or the cap would
  // not show.
  auto name = [](int i) { return "f" + std::string(static_cast<size_t>(count - i), 'z'); };
  for (int i = 0; i + 1 < count; ++i) dir.write(name(i) + "/.installed", "extend = \"../" + name(i + 1) + "\"\n");
  // The start folder counts towards the cap, so the last folder visited has index kManifestWalkMax
  // - 1. An uncapped walk would end at name(99).
  EXPECT_EQ(find_manifest_root(dir.wide_at(name(0))), dir.wide_at(name(static_cast<int>(kManifestWalkMax) - 1)));
}

TEST_F(ManifestRoot, LoadPointManifests) {
  dir.write("lp/manifests/.installed", "extend = \"../../c\"\n");
  // The walk starts in the manifests folder below the load point, so ../../c leads to c beside lp.
  // Without a record that manifests folder is itself the answer, even if it does not exist.
  EXPECT_EQ(manifest_root_of_load_point(dir.wide_at("lp")), dir.wide_at("c"));
  EXPECT_EQ(manifest_root_of_load_point(dir.wide_at("none")), dir.wide_at("none/manifests"));
  EXPECT_TRUE(manifest_root_of_load_point(u"").empty());
}

TEST_F(ManifestRoot, LabelsComeFromTheFolderThatHoldsTheRoot) {
  reset_module_labels();
  // This extend moves the root to common/manifests, the shorter path. Only the list there is read,
  // and its bin/c.dll is resolved against common, the parent of the root; the load point's own
  // list is ignored.
  dir.write("the_load_point/manifests/.installed", "extend = \"../../common/manifests\"\n");
  dir.write("common/manifests/.lf/p.list", "Common|bin/c.dll\n");
  dir.write("the_load_point/manifests/.lf/p.list", "Own|bin/o.dll\n");
  {
    // The inner scope destroys the reader, which joins its thread, so the snapshot below sees the
    // finished map.
    module_label_reader reader = start_module_label_reader(dir.wide_at("the_load_point"));
    EXPECT_TRUE(reader.joinable());
  }
  EXPECT_EQ(module_labels_snapshot(), (module_label_map{{dir.at("common/bin/c.dll"), "Common"}}));
  // An empty load point starts no thread, so there is nothing to join.
  EXPECT_FALSE(start_module_label_reader(u"").joinable());
  reset_module_labels();
}

}  // namespace
