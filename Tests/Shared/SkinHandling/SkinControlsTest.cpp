// The image button's rules and the image bar's geometry.
#include <gtest/gtest.h>

#include "SkinHandling/ProgressBarGeometry.h"
#include "SkinHandling/RolloverImageButtonModel.h"

namespace Corvalde::Skin {
namespace {

using Image = RolloverImageButtonModel::Image;

TEST(SkinButtonTest, ImagesRolloverAndDisabledPresses) {
    RolloverImageButtonModel button;
    // One base name yields four file names, each with its own ending for the state.
    button.SetImagesWithFilename("btn_ok");
    EXPECT_EQ(button.ImageName(Image::Normal), "btn_ok_normal.png");
    EXPECT_EQ(button.ImageName(Image::Rollover), "btn_ok_over.png");
    EXPECT_EQ(button.ImageName(Image::Clicked), "btn_ok_down.png");
    EXPECT_EQ(button.ImageName(Image::Disabled), "btn_ok_disabled.png");
    button.MouseEntered();
    EXPECT_EQ(button.Shown(), Image::Rollover);
    button.MouseExited();
    EXPECT_EQ(button.Shown(), Image::Normal);
    EXPECT_TRUE(button.MouseDown());

    // Disabling outranks the mouse: entering no longer changes the image, and a press is turned
    // down, with the disabled image shown for the pressed state too.
    button.SetEnabled(false);
    EXPECT_FALSE(button.IsEnabled());
    EXPECT_EQ(button.Shown(), Image::Disabled);
    EXPECT_EQ(button.Pressed(), Image::Disabled);
    button.MouseEntered();
    EXPECT_EQ(button.Shown(), Image::Disabled);
    EXPECT_FALSE(button.MouseDown());

    RolloverImageButtonModel inactive;
    // An inactive button ignores the mouse moving over it but keeps its normal image, unlike a
    // disabled one.
    inactive.SetActive(false);
    inactive.MouseEntered();
    EXPECT_EQ(inactive.Shown(), Image::Normal);
}

TEST(SkinProgressBarTest, FillBoundaryWithMargins) {
    ProgressBarModel bar;
    bar.SetRange(0.0, 1.0);
    bar.SetSpace(13.0f, 13.0f);
    // The margins leave 100 - 26 = 74, so the boundary is 13 + 74 * pos, rounded down: 0.999 gives
    // 86.926 and so 86, 0.25 gives 31.5 and so 31.
    const struct {
        double pos;
        double boundary;
    } cases[] = {{0.0, 13}, {0.5, 50}, {1.0, 87}, {0.999, 86}, {0.25, 31}};
    for (const auto& entry : cases) {
        bar.SetProgress(entry.pos);
        EXPECT_EQ(FillBoundary(bar, 100.0), entry.boundary) << entry.pos;
    }
    bar.SetProgress(0.5);
    // The boundary of 50 splits image and target alike. The empty part starts at 5 + 50 = 55 in
    // the target, as its x offset is added.
    BarDrawing drawing = LayOutBar(bar, 100, 10, true, {5, 6, 100, 20});
    ASSERT_TRUE(drawing.drawFull);
    EXPECT_EQ(drawing.fullSource.width, 50);
    EXPECT_EQ(drawing.fullSource.height, 10);
    EXPECT_EQ(drawing.fullDestination.x, 5);
    EXPECT_EQ(drawing.fullDestination.height, 20);
    ASSERT_TRUE(drawing.drawEmpty);
    EXPECT_EQ(drawing.emptySource.x, 50);
    EXPECT_EQ(drawing.emptySource.width, 50);
    EXPECT_EQ(drawing.emptyDestination.x, 55);
    EXPECT_EQ(drawing.emptyDestination.width, 50);

    EXPECT_FALSE(LayOutBar(bar, 100, 10, false, {0, 0, 100, 10}).drawEmpty);
    EXPECT_FALSE(LayOutBar(bar, 0, 0, true, {0, 0, 100, 10}).drawFull);
    // A range without extent has no meaningful fraction, so nothing is drawn.
    bar.SetRange(1.0, 1.0);
    EXPECT_FALSE(LayOutBar(bar, 100, 10, true, {0, 0, 100, 10}).drawFull);
}

}  // namespace
}  // namespace Corvalde::Skin
