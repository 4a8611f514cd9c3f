// The marks of one page join into one: pairs near each other, and pages that
// come near each other once their marks have joined.
#include <gtest/gtest.h>

#include <vector>

#include "AutoCrop/items/ItemsStages.h"

namespace {

kel::Item Mark(std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b,
               double angle = 0.0, kel::ItemBasis basis = kel::ItemBasis::Content) {
    kel::Item it;
    it.left = l;
    it.top = t;
    it.right = r;
    it.bottom = b;
    it.angle = angle;
    it.basis = basis;
    return it;
}

TEST(PagesOfMarks, AHeadingBesideTheCornerOfJoinedBlocksJoinsThem) {
    // The heading is 120 pixels from the first block and from the body, the
    // blocks 30 apart: the heading joins the page the blocks make.
    const std::vector<kel::Item> marks = {Mark(500, 0, 700, 40), Mark(0, 70, 380, 200),
                                          Mark(0, 230, 700, 600)};
    const std::vector<std::int32_t> page = kel::items::PagesOfMarks(marks, 100.0, 2.0);
    EXPECT_EQ(page, (std::vector<std::int32_t>{0, 0, 0}));
}

TEST(PagesOfMarks, ASmallMarkJoinsWhateverItsTurn) {
    // A logo 80 pixels across whose outline gives it 40 degrees, 50 pixels
    // from a body of text turned 3 degrees.
    const std::vector<kel::Item> marks = {Mark(0, 0, 80, 80, 40.0), Mark(0, 130, 600, 500, 3.0)};
    EXPECT_EQ(kel::items::PagesOfMarks(marks, 100.0, 2.0), (std::vector<std::int32_t>{0, 0}));
}

TEST(PagesOfMarks, BlocksOfTextCloseTogetherJoinWhateverTheirTurns) {
    // A heading and a body turned 1 and 4 degrees by their lines: 10 pixels
    // apart they are one page, 50 apart two.
    const std::vector<kel::Item> close = {Mark(0, 0, 600, 150, 1.0), Mark(0, 161, 600, 600, 4.0)};
    EXPECT_EQ(kel::items::PagesOfMarks(close, 100.0, 2.0), (std::vector<std::int32_t>{0, 0}));
    const std::vector<kel::Item> apart = {Mark(0, 0, 600, 150, 1.0), Mark(0, 201, 600, 600, 4.0)};
    EXPECT_EQ(kel::items::PagesOfMarks(apart, 100.0, 2.0), (std::vector<std::int32_t>{0, 1}));
}

TEST(PagesOfMarks, FarMarksTurnsAndItemsWithSidesStayApart) {
    const std::vector<kel::Item> marks = {
        Mark(0, 0, 300, 200),                               // a page
        Mark(0, 450, 300, 600),                             // another, 250 below
        Mark(350, 0, 630, 200, 5.0),                        // turned unlike the first, 49 beside
        Mark(0, 220, 300, 400, 0.0, kel::ItemBasis::Edges)  // a print between them
    };
    const std::vector<std::int32_t> page = kel::items::PagesOfMarks(marks, 100.0, 2.0);
    EXPECT_EQ(page, (std::vector<std::int32_t>{0, 1, 2, -1}));
}

}  // namespace
