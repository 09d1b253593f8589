// The command-line tool as a person uses it.
#include "run_tool.h"
#include "test_files.h"

#include <gtest/gtest.h>

namespace {
std::string Sample(const char *name) {
    return std::string(QV3_SOURCE_DIR) + "/samples/" + name;
}
} // namespace

TEST(ToolInfo, JsonHoldsOneObjectWithTheRecord) {
    ToolRun run = RunTool("info " + Quote(Sample("rings.gif")) + " 1 --json");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "{\"result\":1,\"status\":\"StatusOk\",\"info\":{\"bitsPerPixel\":8,"
                       "\"width\":120,\"height\":80,\"rowBytes\":120,\"imageBytes\":9600,"
                       "\"formatCode\":7,\"interlaced\":0,\"frameTotal\":3}}\n");
    EXPECT_EQ(run.err, "");
}

TEST(ToolInfo, MissingFrameKeepsZeroFilledFields) {
    ToolRun run = RunTool("info --json " + Quote(Sample("rings.gif")) + " 3");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("\"bitsPerPixel\":0,\"width\":0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"frameTotal\":3"), std::string::npos);
}

TEST(ToolInfo, PlainOutputNamesFileAndFrame) {
    ToolRun run = RunTool("info " + Quote(Sample("stripes-interlaced.gif")));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("GIF89a, 1 frame"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("45 x 37, 4 bits per pixel, interlaced"), std::string::npos) << run.out;
}

TEST(ToolInfo, FailuresAndUsage) {
    TempFolder folder;
    std::string empty = folder.File("empty.gif");
    WriteBytes(empty, GifBuilder().Header().Screen(1, 1, 0).Trailer().bytes);
    struct Case {
        std::string arguments;
        int exitCode;
        const char *inErr;
    } cases[] = {
        {"info " + Quote(folder.File("missing.gif")), 1, "StatusFailed"},
        {"info " + Quote(empty) + " --json", 1, "StatusOk"},
        {"info", 2, "usage"},
        {"info a b c", 2, "usage"},
        {"info a.gif x", 2, "FRAME"},
        {"info a.gif --bogus", 2, "unknown option"},
        {"frobnicate", 2, "unknown command"},
        {"", 2, "usage"},
    };
    for (const Case &c : cases) {
        ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.arguments << ": " << run.err;
    }
    ToolRun json = RunTool("info " + Quote(empty) + " --json");
    EXPECT_EQ(json.out.find("{\"result\":0,\"status\":\"StatusOk\""), 0u) << json.out;
    ToolRun help = RunTool("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("qv3gif info FILE [FRAME] [--json]"), std::string::npos);
}
