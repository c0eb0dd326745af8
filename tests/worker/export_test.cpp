/*
 * Tests model export from the argument checks to finding the written file, which may carry an
 * extension the host added itself. The handler strips a known extension from the requested path,
 * hands the rest to the host, then searches for that path and the format's extensions. The fake
 * host writes real files through its onExport callback into a temporary folder that each fixture
 * test creates and removes. Some tests call the stripping and searching functions directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/worker/fake_host_fixture.h"
#include "worker/export_formats.h"
#include "worker/model_methods.h"
#include "worker/text_convert.h"

namespace fs = std::filesystem;

namespace {

// Matching ignores case, needs the dot and must reach the end of the path: "stp" and "x.stpx" stay
// whole.
TEST(StripExportExtension, RemovesAtMostOneKnownExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/out/part.STEP", "/out/part"},
      {"/out/part.stp", "/out/part"},
      {"out.igs", "out"},          // removal does not look at the format
      {"out.IgEs", "out"},
      {"a.x_t", "a"},
      {"a.X_B", "a"},
      {"a.3MF", "a"},
      {"a.step.stp", "a.step"},    // only the last one
      {"out.stl", "out.stl"},
      {".step", ".step"},          // a path that is exactly an extension stays
      {"stp", "stp"},
      {"x.stpx", "x.stpx"},
      {"", ""},
      {"零件.STP", "零件"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(stripExportExtension(path), want) << path;
}

class ExportTest : public FakeHostTest {
 protected:
  void SetUp() override {
    // Must come first: it resets the fake host and would wipe the model added below.
    FakeHostTest::SetUp();
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/brantel-export-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    addModel(1, u"bracket");
    host().current = 1;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    FakeHostTest::TearDown();
  }
  // The host writes the file under the path it received plus the given extension.
  void hostWrites(const std::string& extension, const std::string& bytes) {
    // Captured by value, because the callback runs later, during the export request, when the
    // arguments of hostWrites are gone.
    host().onExport = [extension, bytes](const std::u16string& path, intf3d_export_type) {
      // The temporary stream closes at the end of the statement, so the file has its full size
      // before the handler searches for it.
      std::ofstream(wideToUtf8(path.c_str()) + extension, std::ios::binary) << bytes;
    };
  }
  std::string p(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(ExportTest, HostAddsItsExtension) {
  hostWrites(".stp", "ISO-10303-21;");
  // part.STEP is stripped to part, and the host writes part.stp. requestedPath therefore shows the
  // stripped path, and 13 is the length of the text written.
  EXPECT_EQ(call("export.model", {"step", p("part.STEP")}),
            R"({"format":"step","path":")" + p("part.stp") + R"(","requestedPath":")" + p("part") +
                R"(","exists":true,"size":13,"model":"bracket"})");
  EXPECT_EQ(calls().exportPaths, std::vector<std::u16string>{utf8ToWide(p("part"))});
  EXPECT_EQ(calls().exportTypes, std::vector<intf3d_export_type>{kIntf3dExportStep});
}

TEST_F(ExportTest, EachFormatSendsItsTypeAndSearchesItsExtensions) {
  struct Case {
    std::string format;
    intf3d_export_type type;
    std::string written;  // extension the host adds
  };
  const Case cases[] = {{"step", 1, ".step"}, {"iges", 4, ".iges"}, {"parasolid", 12, ".x_b"}, {"3mf", 23, ".3mf"},
                        {"iges", 4, ""}};
  for (const Case& c : cases) {
    // The fake host is not reset between cases, so the recorded types would pile up.
    calls().exportTypes.clear();
    // The files of all cases share one folder; the suffix keeps the two iges cases apart. In the
    // bare case the host writes exactly the path it received.
    const std::string base = p("m-" + c.format + (c.written.empty() ? "-bare" : ""));
    hostWrites(c.written, "x");
    const std::string result = call("export.model", {c.format, base});
    EXPECT_NE(result.find(R"("path":")" + base + c.written + R"(",)"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("exists":true,"size":1,)"), std::string::npos) << result;
    EXPECT_EQ(calls().exportTypes, std::vector<intf3d_export_type>{c.type});
  }
}

TEST_F(ExportTest, NothingWrittenReportsTheRequestedPath) {
  // .stl is not a known extension and stays on the path. A host that reports success but writes
  // nothing gives exists false and size 0, not a failure.
  EXPECT_EQ(call("export.model", {"3mf", p("out.stl")}),
            R"({"format":"3mf","path":")" + p("out.stl") + R"(","requestedPath":")" + p("out.stl") +
                R"(","exists":false,"size":0,"model":"bracket"})");
}

TEST_F(ExportTest, OnlyRegularFilesCount) {
  fs::create_directory(p("part"));          // a folder under the requested name
  ::mkfifo(p("part.stp").c_str(), 0600);    // a FIFO must not stall the search
  std::ofstream(p("part.step")) << "12345";
  // Starting values that differ from the expected ones prove that the search sets both outputs.
  bool exists = false;
  int64_t size = -1;
  EXPECT_EQ(locateExportedFile(p("part"), "step", exists, size), p("part.step"));
  EXPECT_TRUE(exists);
  EXPECT_EQ(size, 5);

  // Only the folder and the FIFO remain, so the search falls back to the requested path and must
  // overwrite the true and 5 left from the first call.
  fs::remove(p("part.step"));
  EXPECT_EQ(locateExportedFile(p("part"), "step", exists, size), p("part"));
  EXPECT_FALSE(exists);
  EXPECT_EQ(size, 0);
}

// The requested path itself comes first, then the format's extensions in their order;
// the first candidate that is there wins.
TEST_F(ExportTest, CandidatesAreTriedInOrder) {
  std::ofstream(p("m")) << "1";
  std::ofstream(p("m.x_t")) << "22";
  std::ofstream(p("m.x_b")) << "333";
  // Each round deletes the winner so that the next candidate can win: m, then m.x_t, then m.x_b.
  // The different sizes show which file was measured.
  const std::pair<std::string, int64_t> found[] = {{"m", 1}, {"m.x_t", 2}, {"m.x_b", 3}};
  for (const auto& [name, bytes] : found) {
    bool exists = false;
    int64_t size = 0;
    EXPECT_EQ(locateExportedFile(p("m"), "parasolid", exists, size), p(name));
    EXPECT_TRUE(exists) << name;
    EXPECT_EQ(size, bytes) << name;
    fs::remove(p(name));
  }
}

TEST_F(ExportTest, SizesBeyondFourGigabytes) {
  const int fd = ::open(p("big.x_t").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 5LL << 30 is 5368709120, above the 32-bit limit of 4294967296; a size cut to 32 bits would
  // read 1073741824. The LL is needed because the shift would overflow an int.
  ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);  // sparse: takes no space
  ::close(fd);
  // No onExport callback is set, so the search finds the file made above.
  EXPECT_NE(call("export.model", {"parasolid", p("big")}).find(R"("exists":true,"size":5368709120,)"),
            std::string::npos);
}

TEST_F(ExportTest, Failures) {
  EXPECT_EQ(failure("export.model", {"step"}), "export.model 需要 format 和 path");
  // Format names are case-sensitive, unlike the extensions on a path.
  EXPECT_EQ(failure("export.model", {"STEP", p("a")}), "不支持的导出格式：STEP");
  EXPECT_EQ(failure("export.model", {"stl", p("a")}), "不支持的导出格式：stl");
  // Missing arguments and unknown formats are refused before the host is asked to export.
  EXPECT_EQ(calls().count("TkIntf3DFileWriteWithDefaultProfile"), 0);
  host().exportStatus = TK_GENERAL_ERROR;
  EXPECT_EQ(failure("export.model", {"step", p("a")}), "导出失败（TkError=-1）");
  host().current = 0;
  // The failed export above already made model 1 the last model, and the host still knows it;
  // without this line the request would fall back on it.
  workerState().lastModel = nullptr;
  EXPECT_EQ(failure("export.model", {"step", p("a")}), "没有活动模型（请在 Ostrane 中打开零件或装配）");
}

}  // namespace
