// The steps of FindItems that work on items rather than on pixels alone: the
// candidate groups on a lid and their refined rectangles as items, the sheets
// around items and the sides of items that run off the scan, the cut of
// touching items, an item over another grown to its far side, the thin
// pieces of an item joined, and the page steps (marks of one page joined, a
// page or sheet that fills the scan). Items are in source pixels, as FindItems returns
// them; the records they share are made here too. Internal to the items
// stages.
#ifndef KEL_AUTOCROP_ITEMS_ITEMSTEPS_H
#define KEL_AUTOCROP_ITEMS_ITEMSTEPS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "AutoCrop/Items.h"
#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

constexpr double kMmPerInch = 25.4;
constexpr double kBorderMm = 0.5;  // an item this near the border touches it
// The score: half the share of clean edge samples, half the contrast against
// this many grey levels.
constexpr double kFullContrast = 30.0;

// The item of rectangle r (source pixels) in a width x height source: its
// corners clockwise from its own top-left, its angle in degrees in (-45, 45],
// its box of the pixels whose centres lie inside (cut to the image), score
// cut to 0 .. 1, and whether it comes within borderPx of the side of usable
// (left, top, right, bottom: Usable::area). Its basis is edges.
Item MakeItem(const TurnedRect& r, double score, std::int32_t width, std::int32_t height,
              const double usable[4], double borderPx);

// An item's turned rectangle from its corners (clockwise from its own
// top-left), in source pixels.
TurnedRect RectOfItem(const Item& item);

// Whether every corner of inner lies inside outer's rectangle, within tol
// source pixels (false when outer has no area): a chart on a page, a picture
// in a card is part of the item around it.
bool Inside(const Item& inner, const Item& outer, double tol);

// Drops the items Inside another whose box is larger (of two equal boxes, the
// later one), within tol source pixels, and their entries of inner (when not
// null); the others keep their order.
void DropNested(std::vector<Item>* items, std::vector<double>* inner, double tol);

// The scan's area inside its bands, in source pixels (left, top, right,
// bottom), and how near its border an item touches it.
struct Usable {
    double area[4];
    double borderPx;
};

// The usable area of a width x height source whose working image (f source
// pixels per working pixel) has bands; borderPx is kBorderMm at sourcePerMm
// source pixels per millimetre, a working pixel at least.
Usable UsableOf(const Bands& bands, double f, std::int32_t width, std::int32_t height,
                double sourcePerMm);

// How many sides of usable's area item's box comes within tol source pixels
// of (0 to 4).
std::int32_t SidesNear(const Item& item, const Usable& usable, double tol);

// The working images the stages after the items' rectangles read: the signed
// lid difference, the luma and the border ring, made once.
struct SideImages {
    Buffer<float> difference;
    std::int32_t planes = 0;
    Buffer<float> luma;
    Buffer<std::uint8_t> ring;
};

// Makes images of work and lid: SignedLidDifference, WorkingLuma and the
// BorderRing of bands (workPerMm working pixels per millimetre). False when a
// buffer is not available.
bool MakeSideImages(const WorkingImage& work, const LidModel& lid, const Bands& bands,
                    double workPerMm, SideImages* images);

// The groups on the scan against the given lid that may be items: foreground,
// bands and groups, with faint groups and pieces of the scan's edge left out;
// solid components are cut along strips of lid. dpi: the source's
// resolution. gaps: the lid is the one seen between items that fill the scan,
// where components that are not solid do not join. candidates and bands are
// replaced. False when a buffer is not available.
bool GroupsOnLid(const WorkingImage& work, const LidModel& lid, std::uint32_t dpi, bool gaps,
                 std::vector<Group>* candidates, Bands* bands);

// The items of the candidate groups (source pixels): each group's rectangle
// refined in the source, nested items left out (so never fewer than one from
// a group or more than the groups); the groups' text pixels are freed. found
// and inner are replaced; inner: per item its score over the edge samples
// inside the scan. False when a buffer is not available.
bool ItemsOfGroups(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                   std::uint32_t dpi, const Bands& bands, std::vector<Group>* candidates,
                   std::vector<Item>* found, std::vector<double>* inner);

// Items order[0], order[1], ... of found, each not yet part of a sheet
// found before, look for the sheet they lie on (FindSheet, the other items
// kept off; oneSide, empty or per item of found: one side seen is enough):
// a sheet found takes the item's place (its score the better of the item's
// and the sheet's), and every item inside it is part of it and goes; sheets
// is set when one was found. False when a buffer is not available.
bool SheetsOfItems(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                   const Bands& bands, double sourcePerMm, const SideImages& images,
                   const std::vector<std::size_t>& order, const std::vector<char>& oneSide,
                   std::vector<Item>* found, bool* sheets);

// Items lying on a sheet of nearly the lid's tone (the text of a letter, the
// picture of a framed print) become the sheet, largest item first: the sheet
// takes the item's place and every item inside it is part of it. Then the
// sides of items that run off the scan move to its border. sheets tells
// whether either happened; ranOff (per item) which marks of a page ran off
// (their basis is then edges, their sides the border's). False when a buffer
// is not available.
bool SheetsAround(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                  const Bands& bands, double sourcePerMm, const SideImages& images,
                  std::vector<Item>* found, bool* sheets, std::vector<char>* ranOff);

// Items found by their sides that touch each other are cut along the side
// between them, each part again (8 items from one at most); the parts of
// marks that ran off (ranOff, per item, kept along) ran off too. False when a
// buffer is not available.
bool SplitTouching(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                   const Bands& bands, double sourcePerMm, const SideImages& images,
                   std::vector<Item>* found, std::vector<char>* ranOff);

// An item found by its sides whose centre lies off a larger item while one
// of its sides lies on it (within 2 mm of its rectangle: a receipt over a
// page's edge) grows over it to the first line parallel to that side, 6 to
// 120 mm beyond it and inside the larger item, that divides two papers in 5
// of 8 segments (DivisionAt); its score is kept. False when a buffer is not
// available.
bool ExtendOverItems(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                     const Bands& bands, double sourcePerMm, const SideImages& images,
                     std::vector<Item>* found);
// A piece found by its sides, thinner than 25 mm (the least part SplitTouching
// leaves), turned like a larger item found by its sides (1.5 degrees), lying
// against one of its sides (4 mm either way) with the same ends along it
// (3 mm), is the rest of that item: the item grows over it (its score kept),
// the piece and its entry of ranOff go. f: source pixels per working pixel.
void JoinThinPieces(const SourceView& source, const Bands& bands, double f, double sourcePerMm,
                    std::vector<Item>* found, std::vector<char>* ranOff);
// Where no side of their sheet shows, the marks of one page are one item,
// its basis their content; marks that ran off the scan (ranOff, per item)
// join the page too, and so do small things with straight sides of their
// own beside its marks (a heading's line, a logo, a footer's rule): less
// than 30 mm across, they join a page but make none by themselves. f: source
// pixels per working pixel.
void JoinPageMarks(const SourceView& source, const Bands& bands, double f, double sourcePerMm,
                   const std::vector<char>& ranOff, std::vector<Item>* found);

// A page of marks (basis content) on a light or mid-grey lid looks for the
// sheet it lies on, beyond all its marks, as the items did on their own before they were
// one page: where its sheet's sides show, the sheet is the item (basis
// edges) and every item inside it is part of it; sheets is then set. False
// when a buffer is not available.
bool SheetsAroundPages(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                       const Bands& bands, double sourcePerMm, const SideImages& images,
                       std::vector<Item>* found, bool* sheets);

// Marks of a page that come this near every side of the scan are a page
// larger than the glass: it fills the scan.
constexpr double kFillMm = 30.0;

// Whether the items fill the scan: marks of a page only, no sheet's side
// seen or run off the scan (sheets), reaching near every side of the scan
// inside its bands; one page of marks reaching near three of them; or one
// sheet seen or run off (sheets) that runs off three sides of it with lid or
// a band along the fourth. For the page near three sides, *page is its item
// and *farSide the fourth side (0 top, 1 right, 2 bottom, 3 left), else -1.
bool FillTheScan(const std::vector<Item>& found, bool sheets, const Bands& bands, double f,
                 double sourcePerMm, std::uint32_t width, std::uint32_t height, std::size_t* page,
                 std::int32_t* farSide);

// A page of marks near three sides of the scan, page, filling it: up to the
// strip of lid along its far side (0 top, 1 right, 2 bottom, 3 left) where
// one shows, its other sides at the scan's border. found tells whether the
// strip shows, item the page then. False when a buffer is not available.
bool PageUpToStrip(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                   const Bands& bands, double sourcePerMm, const SideImages& images,
                   const Item& page, std::int32_t farSide, bool* found, Item* item);

// result with the whole width x height scan as its content, its one item and
// its rect: the item's corners the image's, its score 0, touching the border.
ItemsResult WholeScan(ItemsResult result, std::uint32_t width, std::uint32_t height);

// Whether item's box reaches, within tol source pixels, every side of the
// area of a width x height scan inside its bands (f source pixels per
// working pixel).
bool ReachesEverySide(const Item& item, const Bands& bands, double f, std::uint32_t width,
                      std::uint32_t height, double tol);

// Whether the items' boxes together reach every side of the scan's area
// inside its bands, or one of them reaches two opposite sides (as
// ReachesEverySide).
bool ReachAcross(const std::vector<Item>& items, const Bands& bands, double f, std::uint32_t width,
                 std::uint32_t height, double tol);

}  // namespace items
}  // namespace kel

#endif  // KEL_AUTOCROP_ITEMS_ITEMSTEPS_H
