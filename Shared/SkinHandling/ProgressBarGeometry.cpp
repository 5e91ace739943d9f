/*
 * Splits a progress bar's image at one whole-pixel boundary, worked out from the bar's range,
 * value and margins, and gives the part left of it to the full image and the rest to the empty
 * one.
 */
#include "SkinHandling/ProgressBarGeometry.h"

#include <cmath>

namespace Corvalde::Skin {

double FillBoundary(const ProgressBarModel& bar, double imageWidth) {
    double left = bar.m_leftspace;
    double right = bar.m_rightspace;
    // Width 200, margins of 10, range 0 to 100 and value 25 give trunc(10 + 180 * 0.25) = 55.
    return std::trunc(left + (imageWidth - left - right) * (bar.m_pos - bar.m_min) / (bar.m_max - bar.m_min));
}

BarDrawing LayOutBar(const ProgressBarModel& bar, double imageWidth, double imageHeight, bool hasEmptyImage,
                     const BarRect& bounds) {
    BarDrawing drawing;
    // An empty range has no boundary: drawing it would divide by zero.
    if (imageWidth <= 0 || bar.m_max == bar.m_min) return drawing;
    double x = FillBoundary(bar, imageWidth);
    drawing.boundary = x;
    drawing.drawFull = true;
    drawing.fullSource = {0, 0, x, imageHeight};
    drawing.fullDestination = {bounds.x, bounds.y, x, bounds.height};
    if (hasEmptyImage) {
        drawing.drawEmpty = true;
        drawing.emptySource = {x, 0, imageWidth - x, imageHeight};
        drawing.emptyDestination = {bounds.x + x, bounds.y, bounds.width - x, bounds.height};
    }
    return drawing;
}

}  // namespace Corvalde::Skin
