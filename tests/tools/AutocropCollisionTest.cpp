// Outputs of one run that would be one file: two names for one folder entry
// ("o/x.png", "o/./x.png", "a/../o/x.png", a link to o), one existing file
// under two names, a --split pattern that could give another output's name
// for some item number, two patterns that could meet. Such a run is refused
// before anything is written, with status 2 and a line naming both outputs;
// runs whose outputs only look alike go through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "ToolTestSupport.h"
#include "tools/common/Paths.h"

namespace {

// ---- the name checks on their own ----

TEST(OutputNames, PatternCanNameTellsWhichNamesAnItemNumberGives) {
    // Each row asks whether some item number, put in for the {n} of the pattern, gives exactly
    // this path. A number counts only in the form the tool would write it: plain decimal from 1 up
    // to 2147483647.
    const struct {
        const char* pattern;
        const char* path;
        bool names;
    } cases[] = {
        {"o/x-{n}.png", "o/x-1.png", true},
        {"o/x-{n}.png", "o/x-12.png", true},
        {"o/x-{n}.png", "o/x-2147483647.png", true},
        {"o/x-{n}.png", "o/x-2147483648.png", false},  // beyond the item numbers
        {"o/x-{n}.png", "o/x-0.png", false},
        {"o/x-{n}.png", "o/x-01.png", false},  // std::to_string writes no leading zero
        {"o/x-{n}.png", "o/x-.png", false},
        {"o/x-{n}.png", "o/x-1a.png", false},
        {"o/x-{n}.png", "o/y-1.png", false},
        {"o/x-{n}0.png", "o/x-10.png", true},  // 1 then the pattern's 0
        {"o/x-{n}0.png", "o/x-100.png", true},
        {"o/x-{n}0.png", "o/x-1.png", false},
        {"o/{n}/x-{n}.png", "o/3/x-3.png", true},  // every {n} is the same number
        {"o/{n}/x-{n}.png", "o/3/x-4.png", false},
        {"o/x.png", "o/x.png", true},  // without {n}, only itself
        {"o/x.png", "o/y.png", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatternCanName(c.pattern, c.path), c.names) << c.pattern << " " << c.path;
}

// The two patterns take their numbers independently of each other, while every {n} within one
// pattern has the same number: o/{n}{n}.png reaches o/11.png with 1. Text that is no digit cannot
// be matched by a number, so x-{n} and x-1-{n} stay apart at the second hyphen.
TEST(OutputNames, PatternsMeetWhenSomeNumbersGiveOneName) {
    const struct {
        const char* a;
        const char* b;
        bool meet;
    } cases[] = {
        {"o/x-{n}.png", "o/x-{n}.png", true},
        {"o/x{n}.png", "o/x1{n}.png", true},   // x12 from both
        {"o/x{n}.png", "o/x0{n}.png", false},  // no number starts with 0
        {"o/x{n}.png", "o/x10{n}.png", true},  // x101 = x + 101 = x10 + 1
        {"o/x-{n}.png", "o/x-1-{n}.png", false},
        {"o/x-{n}.png", "o/y-{n}.png", false},
        {"o/{n}-x.png", "o/{n}-y.png", false},
        {"o/{n}{n}.png", "o/11.png", true},
        {"o/a{n}b.png", "o/a{n}c.png", false},
        {"o/{n}.png", "o/{n}.jpg", false},
    };
    // Each pair is asked in both orders, since meeting does not depend on which output comes
    // first.
    for (const auto& c : cases) {
        EXPECT_EQ(PatternsMeet(c.a, c.b), c.meet) << c.a << " " << c.b;
        EXPECT_EQ(PatternsMeet(c.b, c.a), c.meet) << c.b << " " << c.a;
    }
}

TEST(OutputNames, OutputKeyIsTheFolderEntryThroughLinksAndDots) {
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    // The target is stored as written and resolved from the link's own folder, so "real" means the
    // folder beside the link.
    ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
    WriteFile(dir / "real/file.png", "x");
    ASSERT_EQ(::symlink("file.png", (dir / "real/alias.png").c_str()), 0);
    // x.png is never created here: a key has to be available for outputs that are still to be
    // written.
    const std::string real = OutputKey(dir / "real/x.png");
    EXPECT_EQ(real.front(), '/');
    // The five spellings cover a dot, a linked folder, a step up and into the link, a step up out
    // of a folder that does not exist, and a doubled slash.
    for (const std::string& same :
         {dir / "real/./x.png", dir / "link/x.png", dir / "real/../link/x.png",
          dir / "missing/../real/x.png", dir / "real//x.png"})
        EXPECT_EQ(OutputKey(same), real) << same;
    EXPECT_NE(OutputKey(dir / "real/y.png"), real);
    // A link as the last part is the link's own entry: an output replaces it.
    EXPECT_NE(OutputKey(dir / "real/alias.png"), OutputKey(dir / "real/file.png"));
    // A folder that does not exist yet is made lexically normal.
    EXPECT_EQ(OutputKey(dir / "new/a/../b/x-{n}.png"), OutputKey(dir / "real/../new/b/x-{n}.png"));
}

// ---- the tool ----

struct Row {
    const char* name;
    // Runs before the first snapshot is taken, so what it makes counts as already there.
    std::function<void(const Dirs&)> prepare;  // links and files in $O (may be null)
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> errHas;  // for a refusal: the reason and both names
};

// GoogleTest picks this overload when it prints the parameter of a failing test, which then shows
// the row's name in place of its contents.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Takes its arguments in the order of symlink(). A failed assertion leaves only this function; the
// caller goes on.
void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0) << name;
}

const char* const kTwo = "two outputs would be written to the same file";

// Fields in order: name, preparation, arguments, exit status, texts standard error must hold. Some
// of the refusals in numbers: {dir}/../crops/{stem}.png makes $D/a/../crops/x.png and
// $D/b/../crops/x.png, both $D/crops/x.png. $O/{stem}{n}.png on photos.png and photos1.png gives
// photos12.png twice, as item 12 of the first and item 2 of the second. $D/{stem}{n}.png on
// photos.png would give its twelfth item the name of the input photos12.png.
const Row kRows[] = {
    // ---- refused: one file named twice ----
    {"DotDotPatternOfTwoFolders",
     nullptr,
     {"--force", "--crop", "{dir}/../crops/{stem}.png", "$D/a/x.png", "$D/b/x.png"},
     2,
     {kTwo, "crop $D/a/../crops/x.png (of $D/a/x.png)",
      "crop $D/b/../crops/x.png (of $D/b/x.png)"}},
    {"DotDotPatternWithoutForce",
     nullptr,
     {"--crop", "{dir}/../crops/{stem}.png", "$D/a/x.png", "$D/b/x.png"},
     2,
     {kTwo}},
    {"CropIsTheFirstItem",
     nullptr,
     {"--crop", "$O/o/{stem}-1.png", "--split", "$O/o/{stem}-{n}.png", "$D/photos.png"},
     2,
     {kTwo, "split $O/o/photos-{n}.png (of $D/photos.png)", "crop $O/o/photos-1.png"}},
    {"CropIsTheTwelfthItem",
     nullptr,
     {"--crop", "$O/o/{stem}-12.png", "--split", "$O/o/{stem}-{n}.png", "$D/photos.png"},
     2,
     {kTwo}},
    {"OverlayThroughDot",
     nullptr,
     {"--crop", "$O/o2/{stem}.png", "--overlay", "$O/o2/./{stem}.png", "$D/photos.png"},
     2,
     {kTwo, "crop $O/o2/photos.png", "overlay $O/o2/./photos.png"}},
    {"FolderThroughALink",
     [](const Dirs& d) {
         // link leads to real, so the crop and the overlay, though named in two folders, are both
         // the entry real/photos.png.
         ASSERT_EQ(::mkdir((d.out + "/real").c_str(), 0755), 0);
         Link("real", d.out + "/link");
     },
     {"--crop", "$O/link/{stem}.png", "--overlay", "$O/real/{stem}.png", "$D/photos.png"},
     2,
     {kTwo, "crop $O/link/photos.png", "overlay $O/real/photos.png"}},
    {"ExistingFileThroughALink",
     [](const Dirs& d) {
         // Here the two names are separate entries of $O, and only the file they lead to is the
         // same. The file and its link must exist before the run for the two to be one.
         WriteFile(d.out + "/real.png", "old");
         Link("real.png", d.out + "/alias.png");
     },
     {"--force", "--crop", "$O/alias.png", "--overlay", "$O/real.png", "$D/photos.png"},
     2,
     {kTwo, "through a link"}},
    {"TwoPatternsThatMeet",
     nullptr,
     {"--split", "$O/{stem}{n}.png", "$D/photos.png", "$D/photos1.png"},
     2,
     {kTwo, "split $O/photos{n}.png", "split $O/photos1{n}.png"}},
    {"EveryItemToOneFile",
     nullptr,
     {"--split", "$O/{n}/../{stem}.png", "$D/photos.png"},
     2,
     {"every item would be written to"}},
    {"CropIsAStageImage",
     nullptr,
     {"--content-box", "--debug-dir", "$O/dbg", "--crop", "$O/dbg/{stem}.working.png",
      "$D/photos.png"},
     2,
     {kTwo, "debug output $O/dbg/photos.working.png"}},
    {"ItemIsAnInput",
     nullptr,
     {"--split", "$D/{stem}{n}.png", "$D/photos.png", "$D/photos12.png"},
     2,
     {"$D/photos12.png: an output would overwrite this input"}},

    // ---- names that only look alike go through ----
    {"CropAndOverlayBesideEachOther",
     nullptr,
     {"--crop", "$O/", "--overlay", "$O/", "$D/a/x.png", "$D/b/y.png"},
     0,
     {}},
    {"CropAndItemsInOneFolder",
     nullptr,
     {"--crop", "$O/", "--split", "$O/", "$D/photos.png"},
     0,
     {}},
    {"DebugBesideTheCrop",
     nullptr,
     {"--content-box", "--debug-dir", "$O", "--crop", "$O/", "$D/photos.png"},
     0,
     {}},
    {"PatternsOfOtherStems",
     nullptr,
     {"--split", "$O/{stem}{n}.png", "$D/photos.png", "$D/a/x.png"},
     0,
     {}},
    {"CropNamedLikeAnItemWithALeadingZero",
     nullptr,
     {"--crop", "$O/{stem}-01.png", "--split", "$O/{stem}-{n}.png", "$D/photos.png"},
     0,
     {}},
};

// Holds the inputs shared by all rows. They are made once per suite and lie behind a static
// pointer, as GoogleTest builds a new fixture object for each row. Rows must leave this folder as
// it is, which the test checks after each run.
class Collisions : public ::testing::TestWithParam<Row> {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const Scan photos = MakeScan(ScanKind::Photos, 100, 32, 3, 3);
        SavePng(photos, *dir_ / "photos.png");
        // Copies are enough, as it is the names that matter: the stem photos1 ends in a digit, and
        // photos12.png is what item 12 of photos.png would be called.
        for (const char* copy : {"photos1.png", "photos12.png"})
            WriteFile(*dir_ / copy, ReadFile(*dir_ / "photos.png"));
        // Both folders get an x.png, so patterns that use {stem} without the folder give one name
        // for two inputs.
        ASSERT_EQ(::mkdir((*dir_ / "a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((*dir_ / "b").c_str(), 0755), 0);
        SavePng(MakeScan(ScanKind::Page, 100, 31, 3), *dir_ / "a/x.png");
        for (const char* copy : {"b/x.png", "b/y.png"})
            WriteFile(*dir_ / copy, ReadFile(*dir_ / "a/x.png"));
    }
    static void TearDownTestSuite() { delete dir_; }
    static ScratchDir* dir_;
};
ScratchDir* Collisions::dir_ = nullptr;

// Every entry under `dir` (as a path below it) with what it holds: a file's
// bytes, a link's target, "/" for a folder.
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& below = "") {
    // dir stays the same through the recursion and only below grows, so the keys are paths under
    // the root and two snapshots of one folder can be compared directly.
    std::map<std::string, std::string> all;
    for (const std::string& name : ListDir(dir + below)) {
        const std::string path = below + "/" + name;
        struct stat st;
        // lstat looks at the link itself. With stat, a link would be recorded as the file it leads
        // to, and a link to a folder would be descended into.
        if (::lstat((dir + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            all[path] = "/";
            for (const auto& inner : Snapshot(dir, path)) all.insert(inner);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink((dir + path).c_str(), target, sizeof target);
            // readlink adds no closing NUL, so the string is built from the returned length; a
            // failed call leaves an empty target.
            all[path] = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else {
            all[path] = ReadFile(dir + path);
        }
    }
    return all;
}

// Takes a snapshot of both folders, runs the tool, and compares. A refused run must leave $O
// exactly as the row's preparation made it; a run that goes through may add files there but no
// name that begins with a dot.
TEST_P(Collisions, RefusedBeforeAnythingIsWrittenNamingBoth) {
    const Row& row = GetParam();
    ScratchDir out;
    const Dirs dirs{dir_->path(), out.path()};
    // This has to come before the snapshots, or the row's own links and files would show up as
    // changes made by the run.
    if (row.prepare) row.prepare(dirs);
    const auto outBefore = Snapshot(out.path());
    const auto inBefore = Snapshot(dir_->path());
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(Replace(a, dirs));
    const RunResult r = Autocrop(args);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
    for (const std::string& s : row.errHas)
        EXPECT_NE(r.err.find(Replace(s, dirs)), std::string::npos) << "stderr lacks " << s << ":\n"
                                                                   << r.err;
    if (row.exitCode == 2) {
        EXPECT_TRUE(r.out.empty()) << r.out;
        // A refusal is one line that names both outputs, so the texts in errHas must all stand in
        // it.
        EXPECT_EQ(r.errLines().size(), 1u) << r.err;
        // The maps are compared inside EXPECT_TRUE so that a failure does not print the bytes of
        // every image.
        EXPECT_TRUE(Snapshot(out.path()) == outBefore) << "a refused run wrote or changed files";
    } else {
        EXPECT_FALSE(r.out.empty());
        for (const auto& entry : Snapshot(out.path()))
            EXPECT_EQ(entry.first.find("/."), std::string::npos) << "temporary " << entry.first;
    }
    // Checked for both kinds of row: several rows name outputs inside $D, and a file written there
    // would also change the inputs of the rows that follow.
    EXPECT_TRUE(Snapshot(dir_->path()) == inBefore) << "the inputs' folder changed";
}

// GoogleTest takes the text after the slash from this function. It must be unique in the table and
// made of letters, digits and underscores, which binds the row names too.
INSTANTIATE_TEST_SUITE_P(Autocrop, Collisions, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
