// The tools reach the detection only through its public headers and the one
// debug entry: no stage header, no driver, no parameter block of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

TEST(ToolSources, IncludeOnlyThePublicHeadersAndTheDebugEntry) {
    const std::set<std::string> allowed = {"AutoCrop/ImageAutoCrop.h", "AutoCrop/Items.h",
                                           "AutoCrop/DebugRun.h"};
    const std::filesystem::path root(KEL_SOURCE_DIR);
    std::size_t files = 0;
    for (const char* folder : {"tools/autocrop", "tools/common"}) {
        for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            ++files;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                const std::size_t at = line.find("#include \"AutoCrop/");
                if (at != 0) continue;
                const std::string header = line.substr(10, line.find('"', 10) - 10);
                EXPECT_TRUE(allowed.count(header) != 0)
                    << entry.path().filename().string() << " includes " << header;
            }
        }
    }
    EXPECT_GT(files, 10u);
}

}  // namespace
