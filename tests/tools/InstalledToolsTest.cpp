// The tools as the installed package holds them: the program, its manuals and
// its shell completion, installed into a scratch prefix from this build.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ToolTestSupport.h"

namespace {

// The tools' part of this build, installed under a fresh prefix.
class Installed : public ::testing::Test {
public:
    // Runs once before the suite's first test, so all the tests share one installation. It plays
    // the install script that CMake generated for the tools' directory in script mode; the -D
    // prefix has to stand before -P, since CMake reads definitions for a script only when they
    // come first.
    static void SetUpTestSuite() {
        prefix_ = new ScratchDir();
        const RunResult r =
            RunProgram({KEL_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + prefix_->path(), "-P",
                        std::string(KEL_TOOLS_BINARY_DIR) + "/cmake_install.cmake"});
        // The outcome is stored here and asserted in SetUp, so a failed install makes the tests
        // fail with the installer's own output as the message.
        installed_ = r.exitCode == 0;
        log_ = r.out + r.err;
    }
    static void TearDownTestSuite() { delete prefix_; }
    // A fatal failure in SetUp keeps the test body from running, so the bodies may take the
    // installed tree for granted.
    void SetUp() override { ASSERT_TRUE(installed_) << log_; }

    static ScratchDir* prefix_;
    static bool installed_;
    static std::string log_;
};
ScratchDir* Installed::prefix_ = nullptr;
bool Installed::installed_ = false;
std::string Installed::log_;

TEST_F(Installed, ProgramRuns) {
    const std::string exe = *prefix_ / "bin/autocrop";
    const RunResult version = RunProgram({exe, "--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // The 24 characters compared are exactly "autocrop (kel_AutoCrop) " with its closing space.
    // What follows, the version itself, may change without touching this test.
    EXPECT_EQ(version.out.compare(0, 24, "autocrop (kel_AutoCrop) "), 0) << version.out;

    ScratchDir dir;
    SavePng(MakeScan(ScanKind::Page, 100, 3, 3), dir / "p.png");
    const RunResult r = RunProgram({exe, "--json", dir / "p.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(JsonLines(r.out).at(0)["content"].string, "found");
}

// Every option that the program's --help lists is described in its manual
// (roff writes a '-' as "\-"), and the manual reads through man's formatter
// without warnings. Returns the number of options checked.
std::size_t ExpectManualDescribesHelp(const std::string& page, const std::string& pagePath,
                                      const RunResult& help, const char* name) {
    std::size_t options = 0;
    for (const std::string& line : help.outLines()) {
        const std::size_t at = line.find("--");
        // An option's own line is indented by two spaces and has its "--" at column 6 at the
        // latest: "  -j, --jobs" has it at 6, "  --json" at 2. A "--" further right is an option
        // mentioned in a description and is passed over.
        if (line.compare(0, 2, "  ") != 0 || at == std::string::npos || at > 6) continue;
        std::string option = line.substr(at + 2);
        // Cuts at the first space or comma, so "skip-existing  text" leaves "skip-existing"; with
        // neither present, the whole rest of the line is the name.
        option = option.substr(0, option.find_first_of(" ,"));
        std::string roff = "\\-\\-";
        // For "skip-existing" the text searched for becomes \-\-skip\-existing.
        for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(page.find(roff), std::string::npos) << "--" << option << " not in " << name;
        ++options;
    }
    // -z drops the formatted page and -ww turns on all warnings, so whatever groff writes to
    // standard error is a complaint about the manual.
    const RunResult formatted =
        RunProgram({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", pagePath});
    EXPECT_EQ(formatted.exitCode, 0) << name;
    EXPECT_TRUE(formatted.err.empty()) << name << ": " << formatted.err;
    // Callers compare this count with a minimum; otherwise a change in the help's layout could
    // match no line and the check would pass without testing anything.
    return options;
}

TEST_F(Installed, ManualsAreInstalledAndDescribeEveryOption) {
    const std::string pagePath = *prefix_ / "share/man/man1/autocrop.1";
    const std::string page = ReadFile(pagePath);
    ASSERT_FALSE(page.empty()) << "no share/man/man1/autocrop.1";
    EXPECT_EQ(page.find(".TH AUTOCROP 1"), 0u) << page.substr(0, 80);
    EXPECT_GT(ExpectManualDescribesHelp(page, pagePath, Autocrop({"--help"}), "autocrop(1)"), 20u);
    for (const char* key : {"dpi_source", "crop_size", "margin_px", "touches_border", "crop_whole"})
        EXPECT_NE(page.find(key), std::string::npos) << key << " not in autocrop(1)";

    const std::string scangenPath = *prefix_ / "share/man/man1/kel-scangen.1";
    const std::string scangen = ReadFile(scangenPath);
    ASSERT_FALSE(scangen.empty()) << "no share/man/man1/kel-scangen.1";
    EXPECT_EQ(scangen.find(".TH KEL-SCANGEN 1"), 0u) << scangen.substr(0, 80);
    // The skip stands after the checks on the installed page, because the manual has to be there
    // even when the program is not built. Only the comparison with --help needs the executable.
    if (std::string(KEL_SCANGEN_EXE).empty()) GTEST_SKIP() << "kel-scangen is not built";
    EXPECT_GT(ExpectManualDescribesHelp(scangen, scangenPath,
                                        RunProgram({KEL_SCANGEN_EXE, "--help"}), "kel-scangen(1)"),
              15u);
}

TEST_F(Installed, BashCompletionOffersTheOptions) {
    const std::string file = *prefix_ / "share/bash-completion/completions/autocrop";
    ASSERT_TRUE(FileExists(file));
    // Plays the shell's part: it sets COMP_WORDS and COMP_CWORD (the index of the word being
    // completed), calls the function directly and prints COMPREPLY. Word 1 is the unfinished
    // "--sk", word 2 the empty value after --page. The && chain turns any failing step into a
    // non-zero exit status, and the three printing steps give the three lines checked below.
    const RunResult r = RunProgram(
        {"/bin/bash", "-c",
         "source '" + file +
             "' && complete -p autocrop && COMP_WORDS=(autocrop --sk) COMP_CWORD=1 && _autocrop && "
             "echo \"${COMPREPLY[@]}\" && COMP_WORDS=(autocrop --page '') COMP_CWORD=2 && "
             "_autocrop && "
             "echo \"${COMPREPLY[@]}\""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = r.outLines();
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_NE(lines[0].find("-F _autocrop autocrop"), std::string::npos) << lines[0];
    // Equality, not a search: "--sk" must have this one completion and no second candidate beside
    // it.
    EXPECT_EQ(lines[1], "--skip-existing");
    EXPECT_NE(lines[2].find("all"), std::string::npos) << lines[2];
}

}  // namespace
