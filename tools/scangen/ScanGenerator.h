// Synthetic flatbed scans for tests, tools and benchmarks.
//
// A scene (ScanSpec) is a scanner lid of one tone with items lying on it: text
// pages (dark text-like strokes on white or off-white paper) or photos
// (textured mid-tone prints), each a rectangle turned by a few degrees. Dark
// bands along some borders stand for the lid's edge; sensor noise is added to
// every sample. GenerateScan renders the scene into a raw buffer (24-bit RGB or
// 8-bit grey, rows packed, row length = width x channels) in one pass over the
// rows, and reports every item's true axis-aligned bounding box in source
// pixels, so that a test can reason about the rectangle a detection should
// find. The same plan and seed always give the same bytes.
//
// Rasterisation: source pixel (x, y) belongs to an item exactly when its centre
// (x + 0.5, y + 0.5) lies inside the item's rotated rectangle (edges included).
// Items are painted in their order (a later item covers an earlier one), over
// the lid and the bands; dust specks lie over everything; noise is added last.
#ifndef KEL_TOOLS_SCANGEN_SCANGENERATOR_H
#define KEL_TOOLS_SCANGEN_SCANGENERATOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

// What lies on the glass. Every item of a plan is drawn as the plan's kind;
// a Blank scan draws no item even if the plan lists some.
enum class ScanKind : std::int32_t { Page = 0, Photos = 1, Blank = 2 };

// The lid's tone before noise: White 252, Grey 190, Black 28, LightGrey 215,
// MidGrey 128. Saturated is a white lid brighter than the scanner's white point
// (262): it reads 255 except where the noise reaches more than seven levels down.
enum class LidTone : std::int32_t {
    White = 0,
    Grey = 1,
    Black = 2,
    Saturated = 3,
    LightGrey = 4,
    MidGrey = 5
};

// What one item is. Scan: the plan's kind (a text page for Page, a photo for
// Photos). Page: a sheet with text. Photo: a textured print up to its edges.
// BorderedPhoto: a print inside a white border of about 0.15 inch. Card: a
// pastel card with a coloured stripe and a few lines of text.
// The kinds below draw what real flatbed scans show, on paper of paperTone
// (0: white paper, 236 ... 250 from the seed) tinted by tint:
// Letter: a sheet with a letterhead (logo, heading), an address, body text,
// sometimes a table, a signature and a stamp. Receipt: thin paper with faint
// print (inkTone), a header, item lines and sometimes a barcode.
// BusinessCard: a small card with a logo, a name and contact lines.
// FramedPrint: a photo inside a paper frame of widths frame[] (an instant
// film's frame is wide at the bottom); the item is the whole frame.
enum class ItemKind : std::int32_t {
    Scan = 0,
    Page = 1,
    Photo = 2,
    BorderedPhoto = 3,
    Card = 4,
    Letter = 5,
    Receipt = 6,
    BusinessCard = 7,
    FramedPrint = 8,
};

// Sides that carry a dark band (bit mask).
enum BandSide : std::uint32_t {
    kBandLeft = 1u,
    kBandRight = 2u,
    kBandTop = 4u,
    kBandBottom = 8u,
};

// An inclusive box of source pixels; empty when left > right or top > bottom.
struct PixelBox {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

// One item: a rectangle of width x height inches centred at (centreX, centreY)
// inches from the scan's top-left corner, turned by angleDegrees (positive turns
// clockwise as seen on screen, y pointing down). paperTone is the paper's grey
// value for a page (0: chosen from the seed, 238 ... 248); photos ignore it.
// kind says what the item is; shadow draws a thin grey line (0.01 inch) along
// the inside of a page's or card's edges, as a sheet lifted off the glass shows.
// The fields after it are off by default (an item without them is drawn as
// it always was): rimDepth darkens every kind of item by that many levels
// within rimInches inside each side (the paper's rim); tint lowers a Letter's,
// Receipt's, BusinessCard's or FramedPrint frame's blue by that many levels
// and its green by half (cream paper); frame[] is a FramedPrint's border
// (left, top, right, bottom, inches); inkTone is a Receipt's print grey (0:
// 110 ... 170 from the seed); curlDepth darkens a Receipt's last sixth of its
// length towards its end by up to that many levels, as an end curling off
// the glass shows.
struct ScanItem {
    double centreX;
    double centreY;
    double width;
    double height;
    double angleDegrees;
    std::int32_t paperTone;
    ItemKind kind = ItemKind::Scan;
    bool shadow = false;
    std::int32_t rimDepth = 0;
    double rimInches = 0.0;
    std::int32_t tint = 0;
    double frame[4] = {0.0, 0.0, 0.0, 0.0};
    std::int32_t inkTone = 0;
    std::int32_t curlDepth = 0;
};

struct ScanSpec {
    ScanKind kind = ScanKind::Page;
    std::uint32_t dpi = 300;
    double widthInches = 8.5;  // the scanned area
    double heightInches = 11.7;
    std::vector<ScanItem> items;
    LidTone lid = LidTone::White;
    std::uint32_t bandSides = 0;  // BandSide bits
    double bandInches = 0.1;      // width of every band
    double noiseSigma = 1.5;      // standard deviation of the sensor noise, grey levels
    std::int32_t dustSpecks = 0;  // dark dots of 0.01 ... 0.025 inch on the glass, over everything
    std::uint32_t seed = 1;       // every random choice of the rendering comes from it
    std::int32_t channels = 3;    // 3: 24-bit RGB, 1: 8-bit grey
    std::int32_t bandTone = 30;   // grey value of the bands (dark 30, grey 128, bright 250 ...)
    // Uneven lighting: everything (lid, bands, items) dimmed towards the right
    // and the corners, by up to this share at the darkest corner (0: even).
    double lighting = 0.0;
    // Sensor streaks: this many columns of 1 ... 3 pixels, each brighter or
    // darker by 8 ... 25 levels over the whole height, over everything.
    std::int32_t streaks = 0;
    // The lamp's shadow: along the sides of every item named by these
    // BandSide bits (the item's own sides, which face the scan's sides for
    // turns below 45 degrees), outside the item, shadowDepth levels darker
    // over shadowInches, on whatever lies under it (the lid, an earlier item).
    std::uint32_t shadowSides = 0;
    std::int32_t shadowDepth = 0;
    double shadowInches = 0.0;
    // Optics: a Gaussian blur of this deviation in source pixels, before the
    // noise (0: sharp).
    double blurSigma = 0.0;
    // 1 ... 100: the finished scan stored as a JPEG of this quality (4:2:0 for
    // RGB) and decoded again, so that pixels hold its artefacts and Scan::jpeg
    // the file (0: raw). Builds without libjpeg make no such scan.
    std::int32_t jpegQuality = 0;
};

// A rendered scan. An 8-bit grey scan holds the luma of the colours an RGB scan
// of the same plan would hold (0.299 R + 0.587 G + 0.114 B), noise added after.
// itemBoxes[i] is item i's box from its geometry (cut to the scan; empty when
// the item lies outside, and for every item of a Blank scan). inkBoxes[i] is
// the box of the pixels where item i is uncovered and dark: for a page its
// text strokes (empty for a page without text), for a photo its visible part.
// Both are in source pixels.
struct Scan {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;
    std::uint32_t dpi = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<PixelBox> itemBoxes;
    std::vector<PixelBox> inkBoxes;
    // inkFrames[i]: the box of the rectangle in item i's own axes that holds
    // all its dark pixels (covered or not): what one item made of a page's
    // marks is, when nothing shows the page's sides.
    std::vector<PixelBox> inkFrames;
    std::vector<std::uint8_t> jpeg;  // the JPEG file when plan.jpegQuality > 0
};

// The pixel size of the plan's scan: round(inches x dpi) in each direction.
void ScanPixelSize(const ScanSpec& plan, std::int32_t* width, std::int32_t* height);

// Item i's exact box in source pixels, as GenerateScan reports it.
PixelBox ItemBox(const ScanSpec& plan, std::size_t index);

// Renders the plan into scan. False (scan left empty) for a plan that makes no
// image: dpi 0 or above 4800, channels other than 1 and 3, a size of less than
// one pixel, or more than 2^28 pixels, a JPEG quality above 100 or one that
// this build cannot write.
bool GenerateScan(const ScanSpec& plan, Scan* scan);

// A ready scene on a white lid without bands: for Page one page of text, for
// Photos photoCount photos (1 ... 4, clamped) spread over the glass with at
// least half an inch between them and to the borders, for Blank nothing. Sizes,
// places and angles (|angle| <= maxAngleDegrees) come from seed; the scanned
// area is widthInches x heightInches (an A4 glass is about 8.5 x 11.7).
ScanSpec MakeScene(ScanKind kind, std::uint32_t dpi, std::int32_t photoCount, std::uint32_t seed,
                   double widthInches = 8.5, double heightInches = 11.7,
                   double maxAngleDegrees = 3.0);

// Several items of the given kinds (one per cell of a grid over the glass,
// at least gapInches apart from each other and from the borders), turned by up
// to maxAngleDegrees each, sizes and places from seed. A single Page fills
// most of the glass; photos are 3.5 x 5 ... 4 x 6 inches, cards 3.37 x 2.125,
// shrunk where the cell is smaller. touchBorder moves the first item over the
// left border of the scan (about a fifth of it outside).
struct SceneLayout {
    std::vector<ItemKind> kinds;
    std::uint32_t dpi = 300;
    std::uint32_t seed = 1;
    double widthInches = 8.5;
    double heightInches = 11.7;
    double maxAngleDegrees = 20.0;
    double gapInches = 0.25;
    bool touchBorder = false;
};
ScanSpec MakeLayout(const SceneLayout& layout);

// Items filling the glass on a grid of columns x rows, with only a gap of lid
// between them (gapInches along the grid's inner lines, at the narrowest
// place once turned) and the outer items reaching over the scan's borders by
// bleedInches, each turned by up to maxAngleDegrees: prints laid edge to edge
// on the glass, the lid visible only as a cross or stripes between them.
// Angles and the bleed come from seed.
struct FilledLayout {
    std::int32_t columns = 2;
    std::int32_t rows = 2;
    ItemKind kind = ItemKind::Photo;
    std::uint32_t dpi = 300;
    std::uint32_t seed = 1;
    double widthInches = 11.4;
    double heightInches = 8.3;
    double gapInches = 0.25;
    double bleedInches = 0.15;
    double maxAngleDegrees = 1.0;
};
ScanSpec MakeFilledLayout(const FilledLayout& layout);

// An item's true outline as a detection reports it: the corners in source
// pixels (origin at the top-left of the first pixel), clockwise from the one
// that is top-left when the item is turned upright, and the turn in degrees in
// (-45, 45] (positive clockwise on screen). A turn beyond 45 degrees is
// reported as the quarter turn that brings it into the range, with the
// corners renamed to match.
struct ItemTruth {
    double x[4];
    double y[4];
    double angleDegrees;
};
ItemTruth TrueItem(const ScanSpec& plan, std::size_t index);

// The lid's grey value before noise and lighting, cut to 0 ... 255.
std::int32_t LidGrey(const ScanSpec& plan);

// Whether this build writes JPEG (GenerateScan with jpegQuality > 0).
bool JpegAvailable();

// ---- scenes of real flatbeds ------------------------------------------------
//
// What real scans show, in scenes of their own (the scenes above keep their
// bytes): paper 0 ... 12 levels darker than a white or light grey lid (white
// paper of 236 ... 250 on darker lids), rims and the lamp's shadow of 1 ... 6
// levels over 0.1 ... 0.5 mm (the shadow along the same one or two sides of
// every item of a scan), sensor noise of 1 ... 4 levels, a slight blur, JPEG
// of quality 60 ... 95, a little uneven lighting and dust, now and then a
// streak or a band.
enum class RealKind : std::int32_t {
    LidSheet = 0,  // one page of text on paper of nearly the lid's tone
    Letter = 1,    // one letter: logo, heading, address, body, table, signature, stamp
    Framed = 2,    // one to four prints in white, cream or instant-film frames
    Receipts = 3,  // one to three receipts
    Cards = 4,     // two to eight business cards
    FullPage = 5,  // a page filling the scan, or running off one to three edges
    Overlap = 6,   // touching cards or prints, or a receipt lying over a page
    Blank = 7,     // only the lid
};
constexpr std::int32_t kRealKindCount = 8;
const char* RealKindName(RealKind kind);  // "lidsheet", "letter", ...

struct RealScene {
    RealKind kind = RealKind::Letter;
    LidTone lid = LidTone::White;
    std::uint32_t dpi = 300;
    std::uint32_t seed = 1;
    std::int32_t channels = 3;
};
// The plan of a scene of a real flatbed, finish included (see
// ApplyRealisticFinish); the same scene always gives the same plan.
ScanSpec MakeRealScene(const RealScene& scene);

// The look of a real flatbed over any plan, chosen from seed: the noise, blur,
// JPEG quality, lamp shadow, lighting and dust above; every item gets a rim,
// and paper that has none chosen (paperTone 0) comes out 0 ... 12 levels
// below a light lid. Old kinds of items keep their content.
void ApplyRealisticFinish(ScanSpec* plan, std::uint32_t seed);

// ---- the truth beyond the corners -------------------------------------------

// What the scan should be found as: none (no item in it), whole (one item
// reaches three or all four of the scan's edges, so that lid shows along one
// side at most: the item is its in-scan part, the whole scan when it reaches
// all four) or found.
enum class TrueContent : std::int32_t { None = 0, Found = 1, Whole = 2 };
TrueContent ExpectedContent(const ScanSpec& plan);

// Item i of the plan beyond its corners: its kind (the plan's kind resolved),
// the scan's edges its in-scan part reaches (BandSide bits), whether part of
// it lies outside the scan (then its truth is the in-scan part: inScan, the
// rectangle cut to the scan, in source pixels), and the earlier and later
// items it touches (within a pixel) or overlaps. For a FramedPrint, picture
// holds the corners of the photo inside the frame (content, never an item).
struct Point2 {
    double x;
    double y;
};
struct ItemFacts {
    ItemKind kind = ItemKind::Photo;
    std::uint32_t edges = 0;
    bool cut = false;
    std::vector<Point2> inScan;
    std::vector<std::size_t> touches;
    std::vector<std::size_t> overlaps;
    std::vector<Point2> picture;
};
ItemFacts FactsOf(const ScanSpec& plan, std::size_t index);
const char* ItemKindName(ItemKind kind);  // "page", "photo", ..., "framed"

// The smallest box holding both; an empty box adds nothing.
PixelBox UnionBox(const PixelBox& a, const PixelBox& b);
bool IsEmptyBox(const PixelBox& box);

#endif  // KEL_TOOLS_SCANGEN_SCANGENERATOR_H
