/*
 * Drives locate_ostrane_agent through its sources in the order it tries them: the executable
 * setting, the installer's products, the application's own way, the default-location setting and
 * last the folders around the program. Each test prepares environment variables, fakes and
 * temporary trees, calls locate() and then reads the result back from the module manager's entry,
 * the announced location and scope, the path prefixes and OSTRANE_AGENT_LDP_LIST. All of that is
 * process-wide state, so the fixture resets it before and after every test, and the table tests
 * repeat that reset for each row.
 */
#include "connect/bootstrap/agent_locator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "bootstrap_temp_dir.h"
#include "connect/bootstrap/framework/dlm_manager.h"
#include "connect/bootstrap/framework/load_point.h"
#include "connect/bootstrap/framework/path_prefixes.h"
#include "connect/bootstrap/framework/service_manager.h"
#include "connect/bootstrap/product_identity.h"
#include "installer_fake.h"
#include "platform/program_location.h"

namespace {

// The saved values are matched to these names by index, so both loops in the fixture must run over
// the array in the same order.
constexpr const char* kVariables[] = {"BRANTEL_AGENT_EXE", "BRANTEL_AGENT_MODULE_ROOT",
                                      "BRANTEL_AGENT_DEFAULT_LOCATION", "OSTRANE_AGENT_LDP_LIST"};
// Every case starts with this value, so that "left alone", "removed" and "set" differ.
constexpr const char* kLdpBefore = "before";

// The application object: its own way answers a set status.
struct fake_app : agent_locator_context {
  // The default lets the search go on past the application; other statuses used in these tests end
  // it there.
  platform_status answer = E_MODULE_NOT_FOUND;
  int calls = 0;
  void* argument_seen = nullptr;
  platform_status LocateAgentFromApp(void* argument) override {
    ++calls;
    argument_seen = argument;
    return answer;
  }
};

// Keeps an unset variable (nullopt) apart from one set to the empty text, since the locator treats
// the two differently for the module root.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

class AgentLocator : public ::testing::Test {
 protected:
  bootstrap_temp_dir dir;
  fake_app app;
  std::vector<std::optional<std::string>> saved;

  // Saving happens here and not in SetUp because the table tests call SetUp again for each row: a
  // second round would append values the test itself had set and make the list longer than
  // kVariables.
  AgentLocator() {
    for (const char* name : kVariables) saved.push_back(env(name));
  }
  ~AgentLocator() override {
    for (size_t i = 0; i < saved.size(); ++i) {
      if (saved[i]) setenv(kVariables[i], saved[i]->c_str(), 1);
      else unsetenv(kVariables[i]);
    }
  }

  // Brings the process to a known start: no settings, fresh managers, no prefixes, no program path
  // and no load point. It does not touch the app member, so a loop that counts calls must clear
  // app.calls itself.
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
    setenv("OSTRANE_AGENT_LDP_LIST", kLdpBefore, 1);
    reset_dlm_manager();
    reset_service_manager();
    ASSERT_TRUE(create_dlm_manager(dir.wide_at("modules"), u"", 0));
    ASSERT_EQ(svcm_initialize(u"OST\\Ostrane\\Platform"), E_OK);
    reset_path_prefixes();
    reset_product_identity();
    select_app_identity(1);
    rtl_reset_module_path();
    rtl_reset_loadpoint();
    set_process_image_path_source(nullptr);
  }

  void TearDown() override {
    reset_dlm_manager();
    reset_service_manager();
    reset_path_prefixes();
    reset_product_identity();
    rtl_reset_module_path();
    rtl_reset_loadpoint();
    set_process_image_path_source(nullptr);
  }

  // The same object serves as context and as argument, which lets a test compare argument_seen
  // with &app to see that the argument is passed through.
  platform_status locate() { return locate_ostrane_agent(&app, &app); }

  // The one agent entry registered, as {folder, module root}.
  std::optional<std::pair<std::u16string, std::u16string>> entry() const {
    // Returns nullopt when nothing is registered. The checks are EXPECT and not ASSERT because a
    // fatal assertion can only be used in a function that returns void.
    const std::vector<module_entry_record> all = get_dlm_manager()->module_entries();
    if (all.empty()) return std::nullopt;
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].module, u"OstraneAgent");
    EXPECT_EQ(all[0].kind, u"executable");
    EXPECT_EQ(all[0].name, u"ostraneagent");
    return std::make_pair(all[0].folder, all[0].module_root);
  }
  // Nullopt means that no location was set; an empty text is a real announcement, made when the
  // agent has no module root.
  std::optional<std::u16string> location() const { return get_service_manager()->service_location(kAgentServiceId); }

  // The announcement is complete: the location, and as scope the module id at it.
  void expect_announced(const std::u16string& folder) const {
    EXPECT_EQ(location(), folder);
    uuid16 id{};
    // A folder without a module id is still announced: the scope must then be present and equal to
    // the value-initialised id, not missing.
    if (get_dlm_manager()->module_id_at(folder, id) != E_OK) id = uuid16{};
    EXPECT_EQ(get_service_manager()->isolation_scope(), id);
  }
  void expect_nothing_announced() const {
    EXPECT_FALSE(location().has_value());
    EXPECT_FALSE(get_service_manager()->isolation_scope().has_value());
  }

  // The program at path (the override) and the load point.
  void program_at(const std::string& rel, const std::optional<std::string>& load_point_rel) {
    // Passing nullopt leaves the load point as it is, so "no load point" holds only if none was
    // set since SetUp.
    rtl_set_module_path_w(dir.wide_at(rel));
    if (load_point_rel) rtl_set_loadpoint(dir.wide_at(*load_point_rel));
  }
};

}  // namespace

// The default-location setting is on and the application finds nothing, so a call that got past
// the opening checks would end in E_OK. Each step lacks one thing: the context, then the service
// manager, then the module manager after the service manager has been created again.
TEST_F(AgentLocator, WithoutContextOrManagersNothingHappens) {
  setenv("BRANTEL_AGENT_DEFAULT_LOCATION", "1", 1);
  EXPECT_EQ(locate_ostrane_agent(nullptr, nullptr), E_ERROR);
  reset_service_manager();
  EXPECT_EQ(locate(), E_ERROR);
  ASSERT_EQ(svcm_initialize(u"OST\\Ostrane\\Platform"), E_OK);
  reset_dlm_manager();
  EXPECT_EQ(locate(), E_ERROR);
  EXPECT_EQ(app.calls, 0);
  EXPECT_TRUE(registered_path_prefixes().empty());
  EXPECT_EQ(env("OSTRANE_AGENT_LDP_LIST"), kLdpBefore);
}

TEST_F(AgentLocator, ExecutableNamedBySetting) {
  struct row {
    const char* what;
    bool installed_record;                 // <P>/manifests/.installed
    std::optional<std::string> root;       // BRANTEL_AGENT_MODULE_ROOT
    std::u16string expect_root;            // relative to the temp folder unless empty
    std::u16string expect_location;
    bool ldp_removed;
  };
  // An .installed record makes the executable's own folder the module root and leaves the LDP
  // variable alone. Without it the root comes from the setting, or is empty, and the variable is
  // removed. In the second row the entry is {agent, elsewhere} and the announced location is
  // elsewhere; that folder is never created, so a root need not exist.
  const row rows[] = {
      {"own installation", true, std::nullopt, u"agent", u"agent", false},
      {"module root setting", false, std::string("elsewhere"), u"elsewhere", u"elsewhere", true},
      {"empty module root setting", false, std::string(""), u"", u"", true},
      {"no module root", false, std::nullopt, u"", u"", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row needs empty managers and unset variables; an entry left from the row before would
    // break the check for a single entry.
    TearDown();
    SetUp();
    // A new tree for each row keeps the first row's .installed record out of the later ones.
    bootstrap_temp_dir tree;
    tree.write("agent/ostraneagent.exe", "x");
    if (r.installed_record) tree.write("agent/manifests/.installed", "");
    setenv("BRANTEL_AGENT_EXE", tree.at("agent/ostraneagent.exe").c_str(), 1);
    if (r.root) setenv("BRANTEL_AGENT_MODULE_ROOT", r.root->empty() ? "" : tree.at(*r.root).c_str(), 1);
    // An empty expectation has to stay empty and not turn into a path in the tree. Copying the
    // characters one by one into a narrow string works because the names are plain ASCII.
    auto at = [&](const std::u16string& rel) {
      return rel.empty() ? rel : tree.wide_at(std::string(rel.begin(), rel.end()));
    };

    EXPECT_EQ(locate(), E_OK);
    EXPECT_EQ(entry(), std::make_pair(tree.wide_at("agent"), at(r.expect_root)));
    expect_announced(at(r.expect_location));
    // The prefix is the executable's folder even where the module root is another folder or empty.
    EXPECT_EQ(registered_path_prefixes(), std::vector<std::u16string>{tree.wide_at("agent")});
    EXPECT_EQ(env("OSTRANE_AGENT_LDP_LIST"), r.ldp_removed ? std::nullopt : std::optional<std::string>(kLdpBefore));
    EXPECT_EQ(app.calls, 0);

    // The same entry a second time: the module manager's status, nothing new announced.
    get_service_manager()->set_service_location(kAgentServiceId, u"marker");
    EXPECT_EQ(locate(), E_ALREADY_EXISTS);
    EXPECT_EQ(location(), u"marker");
  }
}

// The default-location setting would make the search succeed if it went on, so the failures and
// the unasked installer show that a non-empty executable setting is final.
TEST_F(AgentLocator, SettingThatNamesNoFileStopsTheSearch) {
  installer_fake installer({});
  setenv("BRANTEL_AGENT_DEFAULT_LOCATION", "1", 1);
  setenv("BRANTEL_AGENT_EXE", dir.at("missing/ostraneagent.exe").c_str(), 1);
  EXPECT_EQ(locate(), E_MODULE_NOT_FOUND);
  dir.make_dir("folder.exe");
  setenv("BRANTEL_AGENT_EXE", dir.at("folder.exe").c_str(), 1);
  EXPECT_EQ(locate(), E_NOT_FILE);
  // The bytes FF FE are not valid UTF-8; such a path ends with the same status as a missing file.
  setenv("BRANTEL_AGENT_EXE", "/tmp/\xff\xfe/ostraneagent.exe", 1);
  EXPECT_EQ(locate(), E_MODULE_NOT_FOUND);
  EXPECT_FALSE(entry().has_value());
  expect_nothing_announced();
  EXPECT_EQ(app.calls, 0);
  EXPECT_TRUE(installer.upgrade_codes_asked.empty());
  EXPECT_EQ(env("OSTRANE_AGENT_LDP_LIST"), kLdpBefore);

  // Present but empty: as if absent.
  setenv("BRANTEL_AGENT_EXE", "", 1);
  // The search now runs on: the installer has no product, the application is asked once and finds
  // nothing, and the default-location setting gives E_OK.
  EXPECT_EQ(locate(), E_OK);
  EXPECT_EQ(app.calls, 1);
}

TEST_F(AgentLocator, InstallerProductWithTheComponentInstalledLocally) {
  const std::u16string upgrade = u"{5496400D-D980-43F8-A903-F98D7AB639F9}";
  const std::u16string component = u"{945FDCA8-CEF0-4976-8FCA-885B7AF88326}";
  dir.write("installed/Agent/ostraneagent.exe", "x");
  // This folder holds an executable too, so only the install state can rule its product out.
  dir.write("absent/Agent/ostraneagent.exe", "x");
  // The rows are passed over one by one until the last: another upgrade code, a component that is
  // not in the local state, a component path without a folder part, and a 300-letter folder. The
  // last path, installed/Agent/c.dll, gives the folder installed/Agent, where the executable lies.
  // Four products share the upgrade code, hence the four queries expected below.
  installer_fake installer({
      {u"{0F35B609-4CF9-43BA-8AF9-A451665B0C5A}", u"{11111111-0000-0000-0000-000000000000}", component,
       kInstallStateLocal, dir.wide_at("other/Agent/x")},
      {upgrade, u"{22222222-0000-0000-0000-000000000000}", component, 2, dir.wide_at("absent/Agent/c.dll")},
      {upgrade, u"{33333333-0000-0000-0000-000000000000}", component, kInstallStateLocal, u"no-separator"},
      {upgrade, u"{44444444-0000-0000-0000-000000000000}", component, kInstallStateLocal,
       std::u16string(300, u'a') + u"/x"},
      {upgrade, u"{55555555-0000-0000-0000-000000000000}", component, kInstallStateLocal,
       dir.wide_at("installed/Agent/c.dll")},
  });
  EXPECT_EQ(locate(), E_OK);
  EXPECT_EQ(entry(), std::make_pair(dir.wide_at("installed/Agent"), dir.wide_at("installed/Agent")));
  expect_announced(dir.wide_at("installed/Agent"));
  EXPECT_EQ(registered_path_prefixes(), std::vector<std::u16string>{dir.wide_at("installed/Agent")});
  EXPECT_EQ(env("OSTRANE_AGENT_LDP_LIST"), kLdpBefore);
  EXPECT_EQ(app.calls, 0);
  // The codes go in braces; products of other upgrade codes are never looked at.
  EXPECT_EQ(installer.upgrade_codes_asked, std::vector<std::u16string>(4, upgrade));
  EXPECT_EQ(installer.components_asked, std::vector<std::u16string>(4, component));
}

TEST_F(AgentLocator, InstallerWithoutUsableProductGoesOnToTheApplication) {
  struct row {
    const char* what;
    std::vector<installer_row> rows;
  };
  const std::u16string upgrade = u"{5496400D-D980-43F8-A903-F98D7AB639F9}";
  const std::u16string component = u"{945FDCA8-CEF0-4976-8FCA-885B7AF88326}";
  dir.make_dir("noexe");
  // A folder that bears the executable's name shows that existence alone is not enough; it has to
  // be a file.
  dir.make_dir("exefolder/ostraneagent.exe");
  const row rows[] = {
      {"no product", {}},
      {"not installed locally", {{upgrade, u"{1}", component, 2, dir.wide_at("noexe/c")}}},
      {"folder without the executable", {{upgrade, u"{1}", component, kInstallStateLocal, dir.wide_at("noexe/c")}}},
      {"executable that is a folder",
       {{upgrade, u"{1}", component, kInstallStateLocal, dir.wide_at("exefolder/c")}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The fake lives for one pass only, so the direct query after the loop no longer meets it.
    installer_fake installer(r.rows);
    app.calls = 0;
    // No other step in this test yields this status, so getting it back unchanged proves that the
    // application was reached and that its answer ended the search.
    app.answer = E_NO_MEMORY;
    EXPECT_EQ(locate(), E_NO_MEMORY);
    EXPECT_EQ(app.calls, 1);
    EXPECT_EQ(app.argument_seen, &app);
    EXPECT_FALSE(entry().has_value());
  }
  // The production queries know no products.
  std::u16string folder = u"unchanged";
  EXPECT_EQ(find_agent_by_installer(folder), E_NOT_FOUND);
  EXPECT_EQ(folder, u"unchanged");
}

TEST_F(AgentLocator, ApplicationsOwnWayEndsTheSearchUnlessItFindsNothing) {
  // The value need not be "1": a text such as "yes" switches the setting on as well.
  setenv("BRANTEL_AGENT_DEFAULT_LOCATION", "yes", 1);
  app.answer = E_OK;
  EXPECT_EQ(locate(), E_OK);
  // When the application reports success, the locator registers and announces nothing of its own.
  EXPECT_FALSE(entry().has_value());
  expect_nothing_announced();

  app.answer = E_ALREADY_EXISTS;
  EXPECT_EQ(locate(), E_ALREADY_EXISTS);
  EXPECT_FALSE(entry().has_value());

  // E_MODULE_NOT_FOUND: the default-location setting registers the agent without a folder.
  app.answer = E_MODULE_NOT_FOUND;
  EXPECT_EQ(locate(), E_OK);
  EXPECT_EQ(entry(), std::make_pair(std::u16string(), std::u16string()));
  expect_announced(u"");
  EXPECT_EQ(registered_path_prefixes(), std::vector<std::u16string>{u""});
  EXPECT_EQ(env("OSTRANE_AGENT_LDP_LIST"), kLdpBefore);

  // Set but empty: the product trees are searched (none here, no load point).
  setenv("BRANTEL_AGENT_DEFAULT_LOCATION", "", 1);
  program_at("bin/prog", std::nullopt);
  // An empty value counts as off, and the application still finds nothing, so the search reaches
  // the product trees and stops at the missing load point.
  EXPECT_EQ(locate(), E_NOT_INITIALIZED);
}

TEST_F(AgentLocator, ProductTreeLayouts) {
  struct row {
    const char* what;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string program;
    std::string load_point;
    platform_status status;
    // Nullopt here means that the layout yields no agent, and then nothing may be registered or
    // announced.
    std::optional<std::string> folder;   // the entry's folder (relative)
    std::optional<std::string> root;     // the entry's module root (relative; "" = empty)
    std::optional<std::string> ldp;      // OSTRANE_AGENT_LDP_LIST (relative) when set
  };
  // From this folder the agent is looked for two levels up: a/b/common files/../../Ostrane/Agent
  // is a/Ostrane/Agent. The expected paths keep the dots because the locator does not shorten
  // them. The Platform/12/manifests folder it puts in the variable is never created, so it need
  // not exist. The layout applies only under amd64_win and not when the program's folder is the
  // load point itself.
  const std::string cf = "a/b/common files";
  // In the platform tree the load point's last folder must begin with a number that fits 32 bits,
  // and Agent must be a folder beside platform. So 12 and -3x pass, x12 does not. 2147483647 is
  // the largest accepted value, while 4294967312 is 2^32 + 16 and would pass as 16 if it were cut
  // to 32 bits. Upper and lower case do not matter, and a slash at the end of the load point is
  // not doubled before manifests.
  const row rows[] = {
      {"platform tree", {"ostrane/platform/12", "ostrane/Agent"}, {}, "ostrane/platform/12/prog",
       "ostrane/platform/12", E_OK, "ostrane/Agent", "ostrane/Agent", "ostrane/platform/12/manifests"},
      {"platform tree, other case and a signed number", {"OSTRANE/Platform/-3x", "OSTRANE/Agent"}, {},
       "OSTRANE/Platform/-3x/prog", "OSTRANE/Platform/-3x/", E_OK, "OSTRANE/Agent", "OSTRANE/Agent",
       "OSTRANE/Platform/-3x/manifests"},
      {"executable beside the program", {"any/where"}, {"any/where/ostraneagent.exe"}, "any/where/prog",
       "any/where", E_OK, "any/where", "", std::nullopt},
      {"folder name without a number", {"ostrane/platform/x12", "ostrane/Agent"}, {}, "ostrane/platform/x12/prog",
       "ostrane/platform/x12", E_MODULE_NOT_FOUND, std::nullopt, std::nullopt, std::nullopt},
      {"number out of range", {"ostrane/platform/99999999999999999999", "ostrane/Agent"}, {},
       "ostrane/platform/99999999999999999999/prog", "ostrane/platform/99999999999999999999", E_MODULE_NOT_FOUND,
       std::nullopt, std::nullopt, std::nullopt},
      {"number beyond 32 bits (the platform's long)", {"ostrane/platform/4294967312", "ostrane/Agent"}, {},
       "ostrane/platform/4294967312/prog", "ostrane/platform/4294967312", E_MODULE_NOT_FOUND, std::nullopt,
       std::nullopt, std::nullopt},
      {"largest 32-bit number", {"ostrane/platform/2147483647", "ostrane/Agent"}, {},
       "ostrane/platform/2147483647/prog", "ostrane/platform/2147483647", E_OK, "ostrane/Agent", "ostrane/Agent",
       "ostrane/platform/2147483647/manifests"},
      {"platform tree without agent folder", {"ostrane/platform/12"}, {"ostrane/Agent"}, "ostrane/platform/12/prog",
       "ostrane/platform/12", E_MODULE_NOT_FOUND, std::nullopt, std::nullopt, std::nullopt},
      {"common files", {cf + "/amd64_win/obj", "a/Ostrane/Agent"}, {}, cf + "/amd64_win/obj/prog", "elsewhere",
       E_OK, cf + "/../../Ostrane/Agent", cf + "/../../Ostrane/Agent", cf + "/../../Ostrane/Platform/12/manifests"},
      {"common files of another platform", {cf + "/i386_win/obj", "a/Ostrane/Agent"}, {}, cf + "/i386_win/obj/prog",
       "elsewhere", E_MODULE_NOT_FOUND, std::nullopt, std::nullopt, std::nullopt},
      {"common files without agent folder", {cf + "/amd64_win/obj"}, {}, cf + "/amd64_win/obj/prog", "elsewhere",
       E_MODULE_NOT_FOUND, std::nullopt, std::nullopt, std::nullopt},
      {"common files at the load point", {cf + "/amd64_win/obj", "a/Ostrane/Agent"}, {}, cf + "/amd64_win/obj/prog",
       cf + "/amd64_win/obj", E_MODULE_NOT_FOUND, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    // SetUp leaves the application object alone, so its counter is cleared here for the check of
    // exactly one call per layout.
    app.calls = 0;
    bootstrap_temp_dir tree;  // a fresh tree for each layout
    for (const std::string& d : r.dirs) tree.make_dir(d);
    for (const std::string& f : r.files) tree.write(f, "x");
    rtl_set_module_path_w(tree.wide_at(r.program));
    rtl_set_loadpoint(tree.wide_at(r.load_point));

    EXPECT_EQ(locate(), r.status);
    EXPECT_EQ(app.calls, 1);
    if (r.folder) {
      const std::u16string folder = tree.wide_at(*r.folder);
      const std::u16string root = r.root->empty() ? u"" : tree.wide_at(*r.root);
      EXPECT_EQ(entry(), std::make_pair(folder, root));
      // P: the empty text when the executable lies beside the program, else the folder.
      const std::u16string announced = r.root->empty() ? u"" : folder;
      expect_announced(announced);
      // The prefix stays the agent's folder even when the announced location is empty.
      EXPECT_EQ(registered_path_prefixes(), std::vector<std::u16string>{folder});
    } else {
      EXPECT_FALSE(entry().has_value());
      expect_nothing_announced();
    }
    // A row without a value expects the starting value, not a removed variable: unlike the
    // executable setting, these layouts never clear it.
    EXPECT_EQ(env("OSTRANE_AGENT_LDP_LIST"), r.ldp ? std::optional<std::string>(tree.at(*r.ldp))
                                                   : std::optional<std::string>(kLdpBefore));
  }
}

TEST_F(AgentLocator, ProgramLocationAndLoadPoint) {
  dir.make_dir("ostrane/platform/12");
  dir.make_dir("ostrane/Agent");
  // No load point.
  program_at("ostrane/platform/12/prog", std::nullopt);
  // The tree is complete, so the missing load point alone causes the failure.
  EXPECT_EQ(locate(), E_NOT_INITIALIZED);
  // A load point longer than the runtime hands out counts as none.
  rtl_set_loadpoint(u"/" + std::u16string(300, u'l'));
  EXPECT_EQ(locate(), E_NOT_INITIALIZED);

  // No override and no process image: no program location.
  rtl_reset_module_path();
  rtl_set_loadpoint(dir.wide_at("ostrane/platform/12"));
  set_process_image_path_source([] { return std::u16string(); });
  // With the load point in place, the unknown program location is now the cause, and it has a
  // status of its own.
  EXPECT_EQ(locate(), E_ERROR);

  // An override too long for the runtime is not used: the process image path is.
  static std::u16string image;
  image = dir.wide_at("ostrane/platform/12/prog");
  set_process_image_path_source([] { return image; });
  rtl_set_module_path_w(u"/" + std::u16string(300, u'o') + u"/prog");
  EXPECT_EQ(locate(), E_OK);
  // The earlier calls failed before registering anything, so this is the only entry and it comes
  // from the process image path.
  EXPECT_EQ(entry(), std::make_pair(dir.wide_at("ostrane/Agent"), dir.wide_at("ostrane/Agent")));
  EXPECT_EQ(env("OSTRANE_AGENT_LDP_LIST"), dir.at("ostrane/platform/12/manifests"));
  EXPECT_FALSE(get_process_image_path().empty());
}

// The text form is upper case with hyphens and braces. The component code must match the one that
// the installer tests above spell out in their product rows.
TEST(AgentLocatorIds, BracedIdTextAndServiceId) {
  EXPECT_EQ(braced_id_text(kAgentServiceId), u"{000EAF3D-5123-48C4-9FA3-DF536FCCDB84}");
  EXPECT_EQ(braced_id_text(kDefaultInstallerComponentCode), u"{945FDCA8-CEF0-4976-8FCA-885B7AF88326}");
}
