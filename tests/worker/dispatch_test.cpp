/*
 * Sends requests to the worker's handlers in-process, against a scripted fake host, and compares
 * exact JSON, failure texts and host calls. A test fills host() with models, lists and statuses,
 * sends a request through call() or failure(), then reads calls() and workerState(). The fixture
 * starts every test with a fresh script, call record and worker state, and checks at the end that
 * every array was released. Loops over cases call fake_tk::reset() themselves, because SetUp runs
 * once per test and not once per case.
 */
#include "tests/worker/fake_host_fixture.h"

namespace {

using V = std::vector<std::string>;
// Expected whenever neither the host's current model nor a usable last model is there.
const std::string kNoModel = "没有活动模型（请在 Ostrane 中打开零件或装配）";

class DispatchTest : public FakeHostTest {};

TEST_F(DispatchTest, PingNeedsNoHost) {
  // Both entry points are scripted to throw, so ping would fail if it asked for the model or the
  // release.
  host().throwOther = {"TkMdlCurrentGet", "host_release_numeric_get"};
  EXPECT_EQ(call("ping"), R"({"pong":true,"workerVersion":"0.1.1"})");
  EXPECT_TRUE(calls().names.empty());
}

TEST_F(DispatchTest, HelloReportsReleaseSessionAndPid) {
  // The id holds a bare quote, and the raw string expects it back as \" because the value must be
  // escaped in the JSON.
  workerState().sessionId = "sess\"1";
  host().release = 31;
  EXPECT_EQ(call("hello"), R"({"product":"Ostrane Designer","toolkitMajor":31,"sessionId":"sess\"1",)"
                           R"("workerVersion":"0.1.1","pid":)" + pid() + "}");
  // The release is still read, as toolkitMajor shows; hostCalls() leaves that query out, while
  // calls().names in the ping test must be empty altogether.
  EXPECT_EQ(calls().hostCalls(), V{}) << "hello asks the host nothing";

  // With a failing status the scripted 28 must not leak through: the major version reads 0.
  host().releaseStatus = TK_GENERAL_ERROR;
  host().release = 28;
  EXPECT_NE(call("hello").find(R"("toolkitMajor":0,)"), std::string::npos);
}

TEST_F(DispatchTest, SessionSummaryWithCurrentModel) {
  host().release = 32;
  addModel(1, u"bracket");
  addModel(2, u"bolt");
  addModel(3, u"frame", TK_MDL_ASSEMBLY);
  // The drawing is current but stands in neither list, so modelCount below is 2 parts + 1 assembly
  // = 3, although four models exist.
  addModel(9, u"sheet", TK_MDL_DRAWING, u"/drawings");
  host().parts.models = {1, 2};
  host().assemblies.models = {3};
  host().current = 9;
  workerState().sessionId = "s-1";
  const std::string want = R"({"product":"Ostrane Designer","toolkitMajor":32,"releaseNumeric":32,"sessionId":"s-1",)"
                           R"("modelCount":3,"pid":)" + pid() +
                           R"(,"currentModel":"sheet","currentType":"drawing","currentPath":"/drawings"})";
  EXPECT_EQ(call("session.info"), want);
  EXPECT_EQ(call("model.current"), want);
  // Each of the two requests takes a parts array and an assemblies array: 2 x 2 = 4.
  EXPECT_EQ(calls().arraysHandedOut, 4);
  EXPECT_EQ(calls().arraysFreed, 4);
  // Even a plain query records the current model as the last one, which later requests can fall
  // back on.
  EXPECT_EQ(workerState().lastModel, fake_tk::handle(9));
}

TEST_F(DispatchTest, SessionSummaryWithoutModelAndWithFailingQueries) {
  // None of these failures fails the request: the release reads 0 and each failing list counts as
  // 0 models.
  host().releaseStatus = TK_GENERAL_ERROR;
  host().parts.status = TK_COMM_ERROR;
  host().assemblies.status = TK_COMM_ERROR;
  const std::string noModel = call("session.info");
  EXPECT_EQ(noModel, R"({"product":"Ostrane Designer","toolkitMajor":0,"releaseNumeric":0,"sessionId":"",)"
                     R"("modelCount":0,"pid":)" + pid() + R"(,"currentModel":null,"currentType":null,"currentPath":null})");

  // Name, directory and type that the host cannot give read as empty texts and "other".
  fake_tk::Model& m = addModel(5, u"x");
  m.nameStatus = m.directoryStatus = m.typeStatus = TK_GENERAL_ERROR;
  // A model that is there but unreadable gives empty texts, whereas the missing model above gives
  // nulls.
  host().current = 5;
  EXPECT_NE(call("model.current").find(R"("currentModel":"","currentType":"other","currentPath":""})"),
            std::string::npos);
}

TEST_F(DispatchTest, ModelListGivesPartsBeforeAssemblies) {
  addModel(1, u"bracket", TK_MDL_PART, u"/p");
  addModel(2, u"bolt \"M6\"", TK_MDL_PART, u"/p/零件");
  addModel(3, u"frame", TK_MDL_ASSEMBLY, u"/a");
  host().parts.models = {1, 2};
  host().assemblies.models = {3};
  EXPECT_EQ(call("model.list"), R"({"models":[{"name":"bracket","type":"part","path":"/p"},)"
                                R"({"name":"bolt \"M6\"","type":"part","path":"/p/零件"},)"
                                R"({"name":"frame","type":"assembly","path":"/a"}],"count":3})");
  EXPECT_EQ(calls().arraysFreed, 2);
  // Directory before name for every entry.
  const V want{"TkSessionMdlList", "TkMdlDirectoryPathGet", "TkMdlMdlnameGet", "TkMdlDirectoryPathGet",
               "TkMdlMdlnameGet",  "TkSessionMdlList",      "TkMdlDirectoryPathGet", "TkMdlMdlnameGet"};
  // The parts are walked completely before the assemblies are fetched. No TkMdlTypeGet appears,
  // because the type text follows from the list that held the model.
  EXPECT_EQ(calls().hostCalls(), want);
}

TEST_F(DispatchTest, ModelListEmptyAndFailingLists) {
  EXPECT_EQ(call("model.list"), R"({"models":[],"count":0})");
  EXPECT_EQ(calls().arraysFreed, 2) << "empty arrays are released too";

  // Starts over with a clean script and record; a failing parts list must not hide the assemblies.
  fake_tk::reset();
  addModel(3, u"frame", TK_MDL_ASSEMBLY, u"/a");
  host().parts.status = TK_COMM_ERROR;
  host().assemblies.models = {3};
  EXPECT_EQ(call("model.list"), R"({"models":[{"name":"frame","type":"assembly","path":"/a"}],"count":1})");
}

// The count the host reports never takes the walk past the handles in the array.
TEST_F(DispatchTest, ModelListWalksOnlyReceivedHandles) {
  // The walk covers the smaller of the reported count and the array's length, and nothing when the
  // count is negative or the array null. With one handle in the array, a count of 5 gives 1 entry,
  // while 0 and -3 give none.
  struct Case {
    const char* label;
    bool nullArray;
    // Scripted apart from the handles, so that the count and the real array length can disagree.
    int32_t reportedCount;
    const char* models;
    int count;
  };
  const Case cases[] = {
      {"null array with a count", true, 2, "", 0},
      {"negative count", false, -3, "", 0},
      {"count beyond the array", false, 5, R"({"name":"a","type":"part","path":"/models"})", 1},
      {"count below the array", false, 0, "", 0},
  };
  for (const Case& c : cases) {
    fake_tk::reset();
    addModel(1, u"a");
    host().parts = {TK_NO_ERROR, {1}, c.nullArray, c.reportedCount};
    // Keeps the assemblies out of the result, so the expected count comes from the parts alone.
    host().assemblies.status = TK_GENERAL_ERROR;
    EXPECT_EQ(call("model.list"), std::string(R"({"models":[)") + c.models + R"(],"count":)" +
                                      std::to_string(c.count) + "}")
        << c.label;
    // The summary counts under the same limits as the list, so the two methods must agree.
    EXPECT_NE(call("session.info").find(R"("modelCount":)" + std::to_string(c.count) + ","), std::string::npos)
        << c.label;
    // Checked inside the loop because the next reset wipes the counters, which leaves TearDown
    // only the last case.
    EXPECT_EQ(calls().arraysHandedOut, calls().arraysFreed) << c.label;
  }
}

// A failing list adds nothing, and an array that came back with the failure is released.
TEST_F(DispatchTest, FailingListIsSkippedAndItsArrayReleased) {
  addModel(1, u"a");
  addModel(3, u"frame", TK_MDL_ASSEMBLY, u"/a");
  host().parts = {TK_GENERAL_ERROR, {1}, false, {}};
  // The call fails and still hands out an array holding handle 1; that handle must not be listed
  // or counted.
  host().parts.arrayWithFailure = true;
  host().assemblies.models = {3};
  EXPECT_EQ(call("model.list"), R"({"models":[{"name":"frame","type":"assembly","path":"/a"}],"count":1})");
  EXPECT_NE(call("session.info").find(R"("modelCount":1,)"), std::string::npos);
  // Two requests with two lists each make 4, which includes the array from the failing parts call
  // in both requests.
  EXPECT_EQ(calls().arraysHandedOut, 4);
  EXPECT_EQ(calls().arraysFreed, 4);
}

// The model is looked up before an unknown name is rejected. Without a model, even an unknown or
// empty name therefore gets the no-model message, and the unknown-method message appears only once
// a model is current.
TEST_F(DispatchTest, MethodsOutsideTheTableAfterAskingForTheModel) {
  EXPECT_EQ(failure("model.delete"), kNoModel);
  EXPECT_EQ(failure(""), kNoModel);
  EXPECT_EQ(calls().count("TkMdlCurrentGet"), 2);
  addModel(4, u"m");
  host().current = 4;
  EXPECT_EQ(failure("model.delete"), "未知方法：model.delete");
  EXPECT_EQ(failure("PING"), "未知方法：PING") << "names are case-sensitive";
  EXPECT_EQ(failure(""), "未知方法：");
}

TEST_F(DispatchTest, CurrentModelResolution) {
  addModel(1, u"opened");
  addModel(2, u"current");
  host().loadable[u"/m/opened.prt"] = 1;
  // Leaves handle 1 as the last model while host().current stays 0, which sets up the fallback
  // below.
  call("file.open", {"/m/opened.prt"});

  // No current model in the host: the last opened model is used while the host knows it.
  EXPECT_EQ(call("file.save"), R"({"saved":"opened","path":"/models"})");
  // A failing query for the current model is treated like having none, so the fallback still
  // applies.
  host().currentStatus = TK_GENERAL_ERROR;
  EXPECT_EQ(call("model.regenerate"), R"({"regenerated":"opened"})");

  // A current model wins and becomes the last model.
  host().currentStatus = TK_NO_ERROR;
  host().current = 2;
  EXPECT_EQ(call("file.save"), R"({"saved":"current","path":"/models"})");
  EXPECT_EQ(workerState().lastModel, fake_tk::handle(2));

  // The last model is gone from the session: no model.
  host().current = 0;
  // The handle stays in workerState() but no longer names a model in the session, so the fallback
  // must refuse it instead of passing it on.
  host().models.erase(2);
  EXPECT_EQ(failure("file.save"), kNoModel);
  EXPECT_EQ(workerState().lastModel, fake_tk::handle(2)) << "nothing clears the last model";
}

TEST_F(DispatchTest, FileOpenArgumentsAndLoadFailure) {
  EXPECT_EQ(failure("file.open"), "file.open 需要 path 参数");
  EXPECT_EQ(failure("file.open", {""}), "path 为空或编码无效");
  // The explicit length 7 keeps the leading NUL and the six characters after it; without it the
  // string would end at the NUL and merely repeat the empty case above.
  EXPECT_EQ(failure("file.open", {std::string("\0/x.prt", 7)}), "path 为空或编码无效");
  // All three refusals happen before the host is asked to load anything.
  EXPECT_EQ(calls().count("TkMdlFiletypeLoad"), 0);
  host().loadStatus = TK_E_NOT_FOUND;
  // The trailing tab shows that the path reaches both the host and the message untrimmed.
  EXPECT_EQ(failure("file.open", {"/无/a.prt\t"}), "打开失败（TkError=-4）：/无/a.prt\t");
  EXPECT_EQ(calls().loadPaths, std::vector<std::u16string>{u"/无/a.prt\t"});
  // A failed load must not leave a last model behind.
  EXPECT_EQ(workerState().lastModel, nullptr);
}

TEST_F(DispatchTest, FileOpenShowsTheModelAndActivatesOnlyARealWindow) {
  struct Case {
    TkError windowStatus;
    int32_t windowId;
    // The window ids expected in the activation calls: one entry only when the query succeeds and
    // the id is above 0.
    std::vector<int32_t> sets;
  };
  const Case cases[] = {{TK_NO_ERROR, 3, {3}}, {TK_NO_ERROR, 0, {}}, {TK_NO_ERROR, -1, {}}, {TK_GENERAL_ERROR, 3, {}}};
  for (const Case& c : cases) {
    fake_tk::reset();
    addModel(6, u"frame", TK_MDL_ASSEMBLY);
    host().loadable[u"/a/frame.asm"] = 6;
    host().windowStatus = c.windowStatus;
    host().windowId = c.windowId;
    // Arguments after the path are ignored, and the answer repeats the path as requested, not the
    // model's directory.
    EXPECT_EQ(call("file.open", {"/a/frame.asm", "ignored"}),
              R"({"opened":"frame","type":"assembly","path":"/a/frame.asm"})");
    EXPECT_EQ(calls().windowSets, c.sets) << c.windowId;
    // The model is displayed in every case, even when no window can be activated.
    EXPECT_EQ(calls().count("TkMdlDisplay"), 1);
    EXPECT_EQ(workerState().lastModel, fake_tk::handle(6));
  }
}

TEST_F(DispatchTest, SaveAndRegenerateFailures) {
  fake_tk::Model& m = addModel(1, u"m");
  host().current = 1;
  // Save and regenerate have separate statuses, and each message carries its own numeric code.
  m.saveStatus = TK_COMM_ERROR;
  m.regenerateStatus = TK_GENERAL_ERROR;
  EXPECT_EQ(failure("file.save"), "保存失败（TkError=-11）");
  EXPECT_EQ(failure("model.regenerate"), "重新生成失败（TkError=-1）");
}

// Needs no host session, so it runs without the fixture; codes outside the known set, such as 0
// and 3, give "other".
TEST(ModelTypeName, NamesTheKnownCodes) {
  const std::pair<model_type_code, const char*> cases[] = {{1, "assembly"}, {2, "part"},   {4, "drawing"}, {19, "layout"},
                                                           {33, "format"},  {37, "mfg"},   {0, "other"},   {3, "other"}};
  for (const auto& [code, name] : cases) EXPECT_STREQ(modelTypeName(code), name);
}

// The host calls of each method, in the order the host sees them.
TEST_F(DispatchTest, HostCallsOfEachMethodInOrder) {
  struct Case {
    const char* method;
    V args;
    V hostCalls;
  };
  // param.set reads the value before it writes and again afterwards, so the last read sees the new
  // value. file.open never asks for the current model, because it works on the one it has just
  // loaded.
  const Case cases[] = {
      {"session.info", {},
       {"TkSessionMdlList", "TkSessionMdlList", "TkMdlCurrentGet", "TkMdlTypeGet", "TkMdlMdlnameGet",
        "TkMdlDirectoryPathGet"}},
      {"file.open", {"/m/a.prt"},
       {"TkMdlFiletypeLoad", "TkMdlDisplay", "TkWindowCurrentGet", "TkWindowCurrentSet", "TkMdlTypeGet",
        "TkMdlMdlnameGet"}},
      {"file.save", {}, {"TkMdlCurrentGet", "TkMdlSave", "TkMdlDirectoryPathGet", "TkMdlMdlnameGet"}},
      {"model.regenerate", {}, {"TkMdlCurrentGet", "TkSolidRegenerate", "TkMdlMdlnameGet"}},
      {"param.list", {},
       {"TkMdlCurrentGet", "TkMdlToModelitem", "TkParameterVisit", "TkParameterScaledvalueGet", "TkMdlMdlnameGet"}},
      {"param.get", {"D"},
       {"TkMdlCurrentGet", "TkMdlToModelitem", "TkParameterInit", "TkParameterScaledvalueGet", "TkMdlMdlnameGet",
        "TkParameterScaledvalueGet"}},
      {"param.set", {"D", "2"},
       {"TkMdlCurrentGet", "TkMdlToModelitem", "TkParameterInit", "TkParameterScaledvalueGet",
        "TkParameterScaledvalueSet", "TkMdlMdlnameGet", "TkParameterScaledvalueGet"}},
      {"export.model", {"step", "/nonexistent/brantel/out.stp"},
       {"TkMdlCurrentGet", "TkIntf3DFileWriteWithDefaultProfile", "TkMdlMdlnameGet"}},
  };
  for (const Case& c : cases) {
    fake_tk::reset();
    // A single parameter keeps param.list down to one value read.
    addModel(1, u"m").params.push_back(fake_tk::Param{u"D", 0, fake_tk::doubleValue(1)});
    host().current = 1;
    host().loadable[u"/m/a.prt"] = 1;
    // A window id above 0 is needed for TkWindowCurrentSet to show up in the file.open case.
    host().windowId = 2;
    (void)call(c.method, c.args);
    EXPECT_EQ(calls().hostCalls(), c.hostCalls) << c.method;
  }
}

}  // namespace
