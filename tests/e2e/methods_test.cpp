// Every method of the worker answered on the wire through the simulated host session,
// byte for byte: the production worker, found through the name server, its own message
// module launched, every toolkit call carried over ONC RPC on TCP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_case.h"
#include "tests/support/scoped_env.h"

namespace e2e {
namespace {

const std::string kNoModel = "没有活动模型（请在 Ostrane 中打开零件或装配）";

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/brantel-e2e-files-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The model summary the host's `state` event gives ("BRACKET saves=1 regenerations=0 current;...").
std::string host_models(Case& c) {
  const size_t from = c.session.event_count();
  if (!c.session.send(R"({"cmd":"state"})")) return "";
  return c.session.wait_event("state", 15000, nullptr, from).value("models", std::string());
}

TEST(EndToEnd, EveryMethodAnsweredThroughTheSimulatedHost) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  const std::string pid = c.pid();
  const std::string sid = c.connection_id();
  ASSERT_FALSE(sid.empty());

  EXPECT_EQ(w.ask("1\tping"), ok_line("1", R"({"pong":true,"workerVersion":"0.1.1"})"));
  EXPECT_EQ(w.ask("2\thello"), ok_line("2", R"({"product":"Ostrane Designer","toolkitMajor":44,"sessionId":")" + sid +
                                                R"(","workerVersion":"0.1.1","pid":)" + pid + "}"));
  const std::string summary = R"({"product":"Ostrane Designer","toolkitMajor":44,"releaseNumeric":44,"sessionId":")" +
                              sid + R"(","modelCount":2,"pid":)" + pid +
                              R"(,"currentModel":"BRACKET","currentType":"part","currentPath":"/models/parts/"})";
  EXPECT_EQ(w.ask("3\tsession.info"), ok_line("3", summary));
  EXPECT_EQ(w.ask("4\tmodel.current"), ok_line("4", summary));
  EXPECT_EQ(w.ask("5\tmodel.list"),
            ok_line("5", R"({"models":[{"name":"BRACKET","type":"part","path":"/models/parts/"},)"
                         R"({"name":"GEARBOX","type":"assembly","path":"/models/assemblies/"}],"count":2})"));

  // The visit: the host calls the worker back once per parameter, and each call back makes
  // a nested value query.
  EXPECT_EQ(w.ask("6\tparam.list"),
            ok_line("6", R"({"model":"BRACKET","parameters":[{"name":"LENGTH","type":"double","value":120.5},)"
                         R"({"name":"MATERIAL","type":"string","value":"STEEL"},)"
                         R"({"name":"HOLES","type":"integer","value":4},)"
                         R"({"name":"VISIBLE","type":"boolean","value":true},)"
                         R"({"name":"NOTE_REF","type":"other","value":null},)"
                         R"({"name":"MARKER","type":"other","value":null}]})"));

  struct Get {
    const char* name;
    const char* rendered;  // "type" and "value" members
  };
  const Get gets[] = {
      {"LENGTH", R"("type":"double","value":120.5)"}, {"MATERIAL", R"("type":"string","value":"STEEL")"},
      {"HOLES", R"("type":"integer","value":4)"},     {"VISIBLE", R"("type":"boolean","value":true)"},
      {"NOTE_REF", R"("type":"other","value":null)"}, {"MARKER", R"("type":"other","value":null)"},
  };
  for (const Get& g : gets) {
    EXPECT_EQ(w.ask(std::string("7\tparam.get\t") + g.name),
              ok_line("7", std::string(R"({"model":"BRACKET","name":")") + g.name + "\"," + g.rendered + "}"))
        << g.name;
  }

  // Writes: a number goes as a double unless the parameter holds text; what the host
  // keeps is read back.
  struct Set {
    const char* name;
    const char* value;
    const char* rendered;
  };
  const Set sets[] = {
      {"LENGTH", "12.5", R"("type":"double","value":12.5)"},
      {"LENGTH", "1e-05", R"("type":"double","value":1e-05)"},
      {"MATERIAL", "12.5", R"("type":"string","value":"12.5")"},
      {"MATERIAL", "铝合金 6061", R"("type":"string","value":"铝合金 6061")"},
      {"HOLES", "8", R"("type":"double","value":8)"},
      {"VISIBLE", "0", R"("type":"double","value":0)"},
      {"LENGTH", "12.5 ", R"("type":"string","value":"12.5 ")"},
  };
  for (const Set& s : sets) {
    EXPECT_EQ(w.ask(std::string("8\tparam.set\t") + s.name + "\t" + s.value),
              ok_line("8", std::string(R"({"model":"BRACKET","name":")") + s.name + "\"," + s.rendered + "}"))
        << s.name << "=" << s.value;
  }

  EXPECT_EQ(w.ask("9\tfile.save"), ok_line("9", R"({"saved":"BRACKET","path":"/models/parts/"})"));
  EXPECT_EQ(w.ask("10\tmodel.regenerate"), ok_line("10", R"({"regenerated":"BRACKET"})"));
  EXPECT_EQ(host_models(c), "BRACKET saves=1 regenerations=1 current;GEARBOX saves=0 regenerations=0");

  // Export in each format: a known extension is taken off the path; the host writes the
  // file at the path it receives plus the format's own extension, where the worker then
  // finds it (and nothing at the path itself).
  TempFolder files;
  ASSERT_FALSE(files.path().empty());
  struct Export {
    const char* format;
    const char* file;
    const char* written;  // the extension the host adds
    const char* named;    // the format as the host's file names it
  };
  const Export exports[] = {{"step", "part.STEP", ".stp", "STEP"},
                            {"iges", "part.igs", ".igs", "IGES"},
                            {"parasolid", "part.x_t", ".x_t", "Parasolid"},
                            {"3mf", "part.3mf", ".3mf", "3MF"}};
  for (const Export& e : exports) {
    const std::string sent = files.path() + "/" + e.format + "-" + e.file;
    const std::string requested = sent.substr(0, sent.rfind('.'));
    const std::string found = requested + e.written;
    const std::string body = std::string("BRACKET exported as ") + e.named + " by the simulated host\n";
    EXPECT_EQ(w.ask(std::string("11\texport.model\t") + e.format + "\t" + sent),
              ok_line("11", std::string(R"({"format":")") + e.format + R"(","path":")" + found +
                                R"(","requestedPath":")" + requested + R"(","exists":true,"size":)" +
                                std::to_string(body.size()) + R"(,"model":"BRACKET"})"))
        << e.format;
    EXPECT_EQ(file_text(found), body) << e.format;
    EXPECT_FALSE(std::filesystem::exists(requested)) << e.format;
  }

  // Opening another model makes it current; the non-ASCII text comes back as UTF-8.
  EXPECT_EQ(w.ask("12\tfile.open\t/designs/gearbox.asm"),
            ok_line("12", R"({"opened":"GEARBOX","type":"assembly","path":"/designs/gearbox.asm"})"));
  EXPECT_EQ(w.ask("13\tparam.get\tSUPPLIER"),
            ok_line("13", R"({"model":"GEARBOX","name":"SUPPLIER","type":"string","value":"ACME ÆSIR"})"));
  EXPECT_EQ(w.ask("14\tparam.get\tCHECKED"),
            ok_line("14", R"({"model":"GEARBOX","name":"CHECKED","type":"boolean","value":false})"));
  EXPECT_EQ(w.ask("15\tfile.open\t/work/new/widget.prt"),
            ok_line("15", R"({"opened":"WIDGET","type":"part","path":"/work/new/widget.prt"})"));
  EXPECT_EQ(w.ask("16\tmodel.list"),
            ok_line("16", R"({"models":[{"name":"BRACKET","type":"part","path":"/models/parts/"},)"
                          R"({"name":"WIDGET","type":"part","path":"/work/new/"},)"
                          R"({"name":"GEARBOX","type":"assembly","path":"/models/assemblies/"}],"count":3})"));
  EXPECT_EQ(w.ask("17\tparam.list"), ok_line("17", R"({"model":"WIDGET","parameters":[]})"));

  EXPECT_EQ(w.ask("18\tquit"), ok_line("18", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(60000), 0);
  EXPECT_NE(w.stderr_text().find("worker exiting"), std::string::npos);
  c.expect_clean();
}

TEST(EndToEnd, HostErrorsGiveTheWorkersMessages) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  const std::string pid = c.pid();
  const std::string sid = c.connection_id();

  // A parameter the model does not have; a value missing after a name that exists.
  EXPECT_EQ(w.ask("1\tparam.get\tNOPE"), error_line("1", "参数不存在：NOPE"));
  EXPECT_EQ(w.ask("2\tparam.set\tNOPE\t1"), error_line("2", "参数不存在：NOPE"));
  EXPECT_EQ(w.ask("3\tparam.set\tLENGTH"), error_line("3", "param.set 需要参数值"));
  // A file the host cannot load; an export the host cannot write.
  EXPECT_EQ(w.ask("4\tfile.open\t/data/missing.prt"), error_line("4", "打开失败（TkError=-4）：/data/missing.prt"));
  EXPECT_EQ(w.ask("5\texport.model\tstep\t/nonexistent-folder/x/part.step"), error_line("5", "导出失败（TkError=-1）"));
  EXPECT_EQ(w.ask("6\texport.model\tSTEP\t/tmp/part.step"), error_line("6", "不支持的导出格式：STEP"));
  // Statuses the host reports for a save and a regeneration.
  ASSERT_TRUE(c.session.command({{"cmd", "answer"}, {"function", 593}, {"status", -5}}));
  EXPECT_EQ(w.ask("7\tfile.save"), error_line("7", "保存失败（TkError=-5）"));
  ASSERT_TRUE(c.session.command({{"cmd", "answer"}, {"function", 613}, {"status", -3}}));
  EXPECT_EQ(w.ask("8\tmodel.regenerate"), error_line("8", "重新生成失败（TkError=-3）"));
  EXPECT_EQ(w.ask("9\tfrob"), error_line("9", "未知方法：frob"));

  // A model without parameters lists none (the visit ends with "not found").
  ASSERT_TRUE(c.session.command({{"cmd", "clear_params"}, {"model", "BRACKET"}}));
  EXPECT_EQ(w.ask("10\tparam.list"), ok_line("10", R"({"model":"BRACKET","parameters":[]})"));

  // No current model in the host: the last model seen stays in use while the host still
  // knows it.
  ASSERT_TRUE(c.session.command({{"cmd", "current"}, {"name", ""}}));
  EXPECT_EQ(w.ask("11\tmodel.regenerate"), ok_line("11", R"({"regenerated":"BRACKET"})"));
  EXPECT_EQ(w.ask("12\tsession.info"),
            ok_line("12", R"({"product":"Ostrane Designer","toolkitMajor":44,"releaseNumeric":44,"sessionId":")" + sid +
                              R"(","modelCount":2,"pid":)" + pid +
                              R"(,"currentModel":"BRACKET","currentType":"part","currentPath":"/models/parts/"})"));
  EXPECT_EQ(w.ask("13\tquit"), ok_line("13", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(60000), 0);
  c.expect_clean();
}

// In IPv6 address mode (the setting reaches the name server, the host and the worker) the
// host and the worker find and call each other by 16-byte addresses on the loopback
// address, and the session serves as in IPv4 mode.
TEST(EndToEnd, Ipv6AddressModeServesTheSession) {
  ScopedEnv ipv6("BTK_NET_IPV6_MODE", "1");
  ScopedEnv other("OST_IPV6_MODE", nullptr);
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  const std::string sid = c.connection_id();
  EXPECT_NE(sid.find(":netaddr:00000000000000000000000000000001:netaddr_length:16"), std::string::npos) << sid;
  auto& w = *c.worker;
  EXPECT_EQ(w.ask("1\tsession.info"),
            ok_line("1", R"({"product":"Ostrane Designer","toolkitMajor":44,"releaseNumeric":44,"sessionId":")" + sid +
                             R"(","modelCount":2,"pid":)" + c.pid() +
                             R"(,"currentModel":"BRACKET","currentType":"part","currentPath":"/models/parts/"})"));
  EXPECT_EQ(w.ask("2\tparam.set\tHOLES\t6"),
            ok_line("2", R"({"model":"BRACKET","name":"HOLES","type":"double","value":6})"));
  EXPECT_EQ(w.ask("3\tparam.get\tHOLES"),
            ok_line("3", R"({"model":"BRACKET","name":"HOLES","type":"double","value":6})"));
  EXPECT_EQ(w.ask("4\tquit"), ok_line("4", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(60000), 0);
  c.expect_clean();
}

// A name server that listens on 127.0.0.1 alone (none on [::1], which the system's lookup
// may give first): the worker still finds it, connects and serves.
TEST(EndToEnd, NameServerOnIpv4LoopbackOnlyIsReached) {
  ScopedEnv listen("BRANTEL_SIM_NS_LISTEN", "ipv4");
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  EXPECT_EQ(w.ask("1\tparam.get\tHOLES"),
            ok_line("1", R"({"model":"BRACKET","name":"HOLES","type":"integer","value":4})"));
  EXPECT_EQ(w.ask("2\tquit"), ok_line("2", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(60000), 0);
  c.expect_clean();
}

TEST(EndToEnd, NoCurrentModelInAFreshWorker) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.session.command({{"cmd", "current"}, {"name", ""}}));
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  EXPECT_EQ(w.ask("1\tmodel.current"),
            ok_line("1", R"({"product":"Ostrane Designer","toolkitMajor":44,"releaseNumeric":44,"sessionId":")" +
                             c.connection_id() + R"(","modelCount":2,"pid":)" + c.pid() +
                             R"(,"currentModel":null,"currentType":null,"currentPath":null})"));
  for (const char* method :
       {"file.save", "model.regenerate", "param.list", "param.get\tLENGTH", "export.model\tstep\t/tmp/x", "frob"}) {
    EXPECT_EQ(w.ask(std::string("2\t") + method), error_line("2", kNoModel)) << method;
  }
  w.close_input();
  EXPECT_EQ(w.wait_exit(60000), 0);
  c.expect_clean();
}

}  // namespace
}  // namespace e2e
