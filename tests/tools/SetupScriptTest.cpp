// scripts/install-deps --log, as scripts/demo runs it: one line on what it
// installs, the package manager's output in the log; on failure its last
// lines and where the log is. The package manager here is a stand-in on PATH
// (dpkg-query finds nothing installed; apt-get prints a screenful), so the
// test installs nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ToolTestSupport.h"

namespace {

void WriteProgram(const std::string& path, const std::string& script) {
    WriteFile(path, "#!/bin/sh\n" + script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

struct Setup {
    const char* name;
    bool fails;
};

void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }

class InstallDeps : public ::testing::TestWithParam<Setup> {};

TEST_P(InstallDeps, SaysOneLineAndLogsTheRest) {
    ScratchDir dir;
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    WriteProgram(bin + "/dpkg-query", "exit 1\n");
    WriteProgram(bin + "/sudo", "exec \"$@\"\n");
    WriteProgram(bin + "/apt-get",
                 "i=0\nwhile [ $i -lt 800 ]; do echo \"Unpacking package $i ...\"; i=$((i+1)); "
                 "done\n" +
                     std::string(GetParam().fails ? "echo 'E: Unable to fetch some archives'\nexit "
                                                    "100\n"
                                                  : "exit 0\n"));
    const std::string log = dir / "logs/install-deps.log";
    const RunResult r =
        RunProgram({"/usr/bin/env", "PATH=" + bin + ":/usr/bin:/bin", "/bin/bash",
                    std::string(KEL_SOURCE_DIR) + "/scripts/install-deps", "--log", log});
    const std::string text = ReadFile(log);
    // The log holds the package manager's output, whole.
    EXPECT_NE(text.find("Unpacking package 0 ..."), std::string::npos);
    EXPECT_NE(text.find("Unpacking package 799 ..."), std::string::npos);
    ASSERT_EQ(r.outLines().size(), 1u) << r.out;
    EXPECT_EQ(r.outLines()[0].find("installing "), 0u) << r.out;
    EXPECT_NE(r.outLines()[0].find("its output goes to " + log), std::string::npos) << r.out;
    if (!GetParam().fails) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        return;
    }
    // A failure shows the end of the log and names it.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("E: Unable to fetch some archives"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unpacking package 700 ..."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the whole output is in " + log), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scripts, InstallDeps,
                         ::testing::Values(Setup{"Installs", false}, Setup{"Fails", true}),
                         [](const ::testing::TestParamInfo<Setup>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
