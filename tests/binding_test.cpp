// The client binding, the load notifications and the shared engine, observed
// from a real host process that loads the real PlotBridge against the test
// double of the client library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "plot_bridge_client.h"
#include "scenario.h"

using scenario::lines_starting;
using scenario::run;
using scenario::Variant;
using Lines = std::vector<std::string>;

namespace {

// Every entry name, from the one list.
std::vector<std::string> entry_names()
{
    // Expanding PB_CLIENT_ENTRIES keeps the names in the list's order, the order in which the
    // host's entries command prints them, so expected and printed lines compare element by
    // element.
    std::vector<std::string> names;
#define TEST_ENTRY_NAME(name, params, args) names.push_back(#name);
    PB_CLIENT_ENTRIES(TEST_ENTRY_NAME)
#undef TEST_ENTRY_NAME
    return names;
}

// Takes the text after the prefix on the first line the where command printed; "?" when there is
// none, so the expected call line cannot match.
std::string address_of_handle(const std::string &out)
{
    const auto found = lines_starting(out, "g_hPlotBridge at ");
    return found.empty() ? "?" : found.front().substr(std::string("g_hPlotBridge at ").size());
}

} // namespace

// variant names the client library build to load; missing lists the entries that build leaves out,
// whose variables must read null.
struct BindingCase {
    const char *variant;
    std::set<std::string> missing;
};

class Binding : public testing::TestWithParam<BindingCase> {};

TEST_P(Binding, EachVariableHoldsTheClientsOwnEntryOrNull)
{
    const auto &c = GetParam();
    // Each entry the variant exports must be bound to the client's own function, and each one it
    // lacks must be null rather than some other address.
    const std::string out = run(c.variant, {"entries"});
    Lines want;
    for (const auto &name : entry_names()) {
        want.push_back("entry " + name + (c.missing.count(name) != 0 ? " null" : " same"));
    }
    EXPECT_EQ(lines_starting(out, "entry "), want) << out;
}

// The variant string itself becomes the case's name, so a failure shows which client build it came
// from.
INSTANTIATE_TEST_SUITE_P(
    Variants, Binding,
    testing::Values(BindingCase{Variant::full, {}},
                    BindingCase{Variant::no_destroy, {"DestroyEngine"}},
                    BindingCase{Variant::no_draw, {"DrawMemImage", "DrawLine", "DrawRect"}}),
    [](const auto &param_info) { return std::string(param_info.param.variant); });

TEST(SharedEngine, OpensAtTheLoopbackEndpointIntoTheExportedHandle)
{
    // where prints the handle's address before init, so the expected call can name the pointer
    // passed as CreateDotGazerEngine's last argument: the engine is written straight into the
    // exported g_hPlotBridge.
    const std::string out = run(Variant::full, {"create:0:42", "where", "init", "handle", "log"});
    const Lines want = {"call CreateDotGazerEngine(\"127.0.0.1\",8000,\"Plot_Bridge\"," +
                        address_of_handle(out) + ")"};
    EXPECT_EQ(lines_starting(out, "call "), want) << out;
    EXPECT_EQ(lines_starting(out, "init "), Lines{"init 0"}) << out;
    EXPECT_EQ(lines_starting(out, "handle "), Lines{"handle 42"}) << out;
}

TEST(SharedEngine, FailureCodesComeBackNegative)
{
    // Traced through the cases: code 3 gives -3 and 1 gives -1, -2 already negative stays -2,
    // INT32_MAX becomes -2147483647, and INT32_MIN, which has no positive counterpart, comes back
    // unchanged.
    const struct {
        const char *code;
        const char *result;
    } cases[] = {{"0", "init 0"},
                 {"3", "init -3"},
                 {"-2", "init -2"},
                 {"1", "init -1"},
                 {"2147483647", "init -2147483647"},
                 {"-2147483648", "init -2147483648"}};
    for (const auto &c : cases) {
        const std::string out = run(Variant::full, {std::string("create:") + c.code + ":5", "init"});
        EXPECT_EQ(lines_starting(out, "init "), Lines{c.result}) << "code " << c.code << "\n" << out;
    }
}

TEST(SharedEngine, OpenEngineIsNotOpenedAgain)
{
    // The second init answers 0 from the open engine; one create in the log proves it made no new
    // call.
    const std::string out = run(Variant::full, {"create:0:9", "init", "log", "init", "log"});
    EXPECT_EQ(lines_starting(out, "init "), (Lines{"init 0", "init 0"})) << out;
    EXPECT_EQ(lines_starting(out, "call CreateDotGazerEngine").size(), 1u) << out;
}

TEST(SharedEngine, FailedStartIsRetriedAndLeavesTheHandleZero)
{
    // create:5:9 fails every start, so both first inits give -5 and the handle stays 0, not 9;
    // after create:0:4 the next init opens the engine and the last one reuses it.
    const std::string out = run(Variant::full, {"create:5:9", "init", "handle", "init",
                                                "create:0:4", "init", "handle", "init"});
    EXPECT_EQ(lines_starting(out, "init "), (Lines{"init -5", "init -5", "init 0", "init 0"}))
        << out;
    EXPECT_EQ(lines_starting(out, "handle "), (Lines{"handle 0", "handle 4"})) << out;
    // A separate run counts the calls: each init after a failed start calls create again, so two
    // inits make two calls.
    const std::string calls = run(Variant::full, {"create:5:9", "init", "init", "log"});
    EXPECT_EQ(lines_starting(calls, "call CreateDotGazerEngine").size(), 2u) << calls;
}

TEST(SharedEngine, ClientWithoutCreateGivesMinusOneAndIsNotCalled)
{
    // Without CreateDotGazerEngine, init answers -1 every time, leaves the handle 0 and calls
    // nothing in the client.
    const std::string out = run(Variant::no_create, {"init", "init", "handle", "log"});
    EXPECT_EQ(lines_starting(out, "init "), (Lines{"init -1", "init -1"})) << out;
    EXPECT_EQ(lines_starting(out, "handle "), Lines{"handle 0"}) << out;
    EXPECT_TRUE(lines_starting(out, "call ").empty()) << out;
}

TEST(Lifecycle, UnloadEndsTheEngineOnceWithItsHandle)
{
    // Unload calls DestroyEngine once with the handle held: 11 after a good start, 0 when the
    // engine was never started or its start failed, and nothing when the client has no
    // DestroyEngine.
    const struct {
        const char *variant;
        std::vector<std::string> commands;
        Lines calls_after_unload;
    } cases[] = {
        {Variant::full, {"create:0:11", "init", "log", "unload", "log"}, {"call DestroyEngine(11)"}},
        {Variant::full, {"unload", "log"}, {"call DestroyEngine(0)"}},
        {Variant::full, {"create:6:11", "init", "log", "unload", "log"}, {"call DestroyEngine(0)"}},
        {Variant::no_destroy, {"create:0:11", "init", "log", "unload", "log"}, {}},
    };
    for (const auto &c : cases) {
        const std::string out = run(c.variant, c.commands);
        // Only calls after the unloaded line count, so the create logged before it is not mixed
        // in.
        const size_t unloaded = out.find("unloaded\n");
        ASSERT_NE(unloaded, std::string::npos) << out;
        EXPECT_EQ(lines_starting(out.substr(unloaded), "call "), c.calls_after_unload) << out;
    }
}

TEST(Lifecycle, ThreadsComingAndGoingChangeNothing)
{
    // Thread notifications neither bind again nor end the engine.
    const std::string out =
        run(Variant::full, {"create:0:21", "init", "log", "thread", "thread", "log", "handle"});
    // Each thread command waits for its thread to end before the next command runs.
    EXPECT_EQ(lines_starting(out, "thread "), (Lines{"thread ended", "thread ended"})) << out;
    EXPECT_EQ(lines_starting(out, "call ").size(), 1u) << out; // the create only
    EXPECT_EQ(lines_starting(out, "handle "), Lines{"handle 21"}) << out;
}

TEST(Lifecycle, ProcessExitEndsTheEngineOnce)
{
    // No unload is commanded, so DestroyEngine runs only as the host exits, after its last output;
    // the call is read back from the DGTEST_LOG file, which gets each line as the call happens.
    const std::string log = testing::TempDir() + "plotbridge_exit_log.txt";
    // The log is appended to, so a file left from an earlier run would add a second DestroyEngine
    // line.
    std::remove(log.c_str());
    const std::string out = run(Variant::full, {"create:0:13", "init"}, {"DGTEST_LOG=" + log});
    EXPECT_EQ(lines_starting(out, "init "), Lines{"init 0"}) << out;
    const std::string calls = scenario::read_file(log);
    EXPECT_EQ(lines_starting(calls, "DestroyEngine"), Lines{"DestroyEngine(13)"}) << calls;
    std::remove(log.c_str());
}

// Threads whose first calls come together, while the engine takes a while to
// open (as a connection does): one engine is opened, and every call draws on
// it. A failed start is tried again by each later call.
TEST(Lifecycle, RacingFirstCallsOpenOneEngine)
{
    // The 50 ms create delay keeps the first start going while the other racers arrive, so they
    // must wait for it instead of starting engines of their own.
    const std::string out = run(Variant::full, {"create:0:31", "race:8", "log", "handle"},
                                {"DGTEST_CREATE_DELAY_MS=50"});
    EXPECT_EQ(lines_starting(out, "race "), Lines{"race ended"}) << out;
    EXPECT_EQ(lines_starting(out, "call CreateDotGazerEngine").size(), 1u) << out;
    // All 8 draws carry handle 31, so no racer drew before the engine was open.
    EXPECT_EQ(lines_starting(out, "call DrawMemImage(31,").size(), 8u) << out;
    EXPECT_EQ(lines_starting(out, "handle "), Lines{"handle 31"}) << out;

    // With every start failing, each racer makes its own attempt: 8 creates, and 8 draws with
    // handle 0.
    const std::string failing = run(Variant::full, {"create:5:0", "race:8", "log", "handle"},
                                    {"DGTEST_CREATE_DELAY_MS=5"});
    EXPECT_EQ(lines_starting(failing, "call CreateDotGazerEngine").size(), 8u) << failing;
    EXPECT_EQ(lines_starting(failing, "call DrawMemImage(0,").size(), 8u) << failing;
    EXPECT_EQ(lines_starting(failing, "handle "), Lines{"handle 0"}) << failing;
}

TEST(Lifecycle, MissingClientLibrary)
{
    const std::string out = run(Variant::absent, {"init", "init", "handle", "entries"});
    if (scenario::windows_target()) {
        // The attach notification fails the host's load.
        EXPECT_EQ(out, "bridge not loaded\n");
        return;
    }
    // An ELF constructor cannot fail the load: the library stays loaded and
    // unbound, and every init tries to bind again.
    EXPECT_EQ(lines_starting(out, "init "), (Lines{"init -1", "init -1"})) << out;
    EXPECT_EQ(lines_starting(out, "handle "), Lines{"handle 0"}) << out;
    // Unbound, every entry variable must read null, in list order.
    Lines all_null;
    for (const auto &name : entry_names()) {
        all_null.push_back("entry " + name + " null");
    }
    EXPECT_EQ(lines_starting(out, "entry "), all_null) << out;
}
