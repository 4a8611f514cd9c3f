// Generated scenes for the items detection and their judgement against the
// generator's truth, shared by the table-driven tests and the quality report.
#ifndef KEL_TESTS_ITEMS_ITEMSCENES_H
#define KEL_TESTS_ITEMS_ITEMSCENES_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "AutoCrop/Items.h"
#include "tools/scangen/ScanGenerator.h"

namespace itemscenes {

// Corners within this many millimetres and angles within this many degrees of
// the truth count as found.
constexpr double kCornerToleranceMm = 1.0;
constexpr double kAngleToleranceDeg = 0.3;

enum class SceneKind {
    Photos,          // two to four photos
    BorderedPhotos,  // photos with a white border
    Cards,           // four to six cards
    Page,            // one page of text on off-white paper
    Mixed,           // a photo, a bordered photo, a card and a page
    ShadowedSheet,   // a page as light as the lid, its edges shadowed
    LightSheet,      // a page as light as the lid, nothing marks its edges
    Touching,        // photos, the first over the left border
    Blank,           // only lid (with the scan's bands, streaks and dust)
    Filled,          // photos filling the scan edge to edge, lid only in the gaps between them
    // Scenes of real flatbeds (MakeRealScene: noise, blur, JPEG, the lamp's
    // shadow and rims; the case's bands, lighting, streaks and dust unused).
    RealSheet,      // a page of nearly the lid's tone
    Letter,         // a letter: logo, heading, body, table, signature, stamp
    Framed,         // prints in white, cream or instant-film frames
    Receipts,       // receipts
    BusinessCards,  // business cards
    FullPage,       // a page filling the scan or running off one to three edges
    Overlap,        // touching or overlapping items
    RealBlank,      // only the lid
};
// Whether the kind is one of the scenes of real flatbeds.
bool IsRealScene(SceneKind kind);
const char* SceneName(SceneKind kind);

// Band layouts: none, or dark, grey or bright bands along some sides.
enum class BandLayout { None, Dark, Grey, Bright };
const char* BandName(BandLayout bands);
const char* LidName(LidTone lid);

struct SceneCase {
    LidTone lid = LidTone::White;
    SceneKind kind = SceneKind::Photos;
    std::uint32_t seed = 1;
    BandLayout bands = BandLayout::None;
    bool lighting = false;  // uneven lighting, up to 8 % darker
    bool streaks = false;   // two sensor streaks
    bool dust = false;      // 25 dust specks
    std::uint32_t dpi = 300;
    std::int32_t channels = 3;
    double maxAngle = 20.0;
};
std::string CaseName(const SceneCase& c);
// The case's name in test names and failure messages, not its bytes.
inline void PrintTo(const SceneCase& c, std::ostream* os) { *os << CaseName(c); }

// Sheets as light as the lid are drawn with dark ink; on the black lid they
// would be black sheets with black text, which is no scene of its own.
inline bool SheetOnDarkLid(SceneKind kind, LidTone lid) {
    return (kind == SceneKind::ShadowedSheet || kind == SceneKind::LightSheet) &&
           lid == LidTone::Black;
}

ScanSpec BuildPlan(const SceneCase& c);

// One true item judged against the detection.
struct ItemJudgement {
    bool matched = false;      // a found item overlaps it most and within tolerance
    bool overlapped = false;   // some found item overlaps it at all
    double cornerErrorMm = 0;  // largest corner distance (or box side distance)
    double angleErrorDeg = 0;
};

struct Judgement {
    std::vector<ItemJudgement> items;
    std::int32_t falseItems = 0;  // found items that overlap no true item
    bool contentRight = false;    // none for blank, found otherwise
    kel::Content expected = kel::Content::Found;
    std::string detail;  // what went wrong, for failure messages
};

// Judges result against the plan's truth. Items that lie partly outside the
// scan are judged by their box (cut to the scan) instead of their corners;
// light sheets without any edge by the box of their text (the found item must
// hold the text and stay inside the sheet, each within the tolerance).
Judgement Judge(const ScanSpec& plan, const Scan& scan, const SceneCase& c,
                const kel::ItemsResult& result);

// The judgement of the quality report: items matched one to one, best box
// IoU first, at IoU >= kMatchIoU; the union IoU of the found items' boxes
// against the true boxes' (as pixel sets); the content against the truth
// (ExpectedContent). The true items are those the truth names: none for a
// blank scan, the one reaching three or four edges for a whole scan (its
// in-scan box), every item's in-scan box otherwise; a light sheet (paper of
// the lid's grey, three levels below it in blue) is right as the sheet or as
// the one item all its marks make (the box of their rectangle turned with
// the sheet, Scan::inkFrames), whichever a found item fits better.
constexpr double kMatchIoU = 0.9;
struct Assessment {
    std::int32_t truths = 0, found = 0, matched = 0;
    double unionIoU = 0.0;            // 1 when the truth and the result are both empty
    std::vector<double> angleErrors;  // of the matched items, degrees
    TrueContent expected = TrueContent::Found;
    kel::Content content = kel::Content::None;
    bool contentRight = false;
    std::string detail;
};
Assessment Assess(const ScanSpec& plan, const Scan& scan, const SceneCase& c,
                  const kel::ItemsResult& result);

// FindItems on the scan's packed pixels.
kel::ItemsResult RunItems(const Scan& scan);

}  // namespace itemscenes

#endif  // KEL_TESTS_ITEMS_ITEMSCENES_H
