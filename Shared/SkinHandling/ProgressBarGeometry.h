// The toolkit-neutral half of the image progress bar: its range, value and
// margins, and the two rectangles that drawing fills.
#pragma once

namespace Corvalde::Skin {

struct BarRect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct BarDrawing {
    bool drawFull = false;  // false: no full image, or an empty range
    bool drawEmpty = false;
    double boundary = 0;    // fill boundary in image pixels
    BarRect fullSource, fullDestination;
    BarRect emptySource, emptyDestination;
};

struct ProgressBarModel {
    double m_min = 0.0;
    double m_max = 100.0;
    double m_pos = 0.0;
    float m_leftspace = 0.0f;
    float m_rightspace = 0.0f;

    void SetRange(double min, double max) { m_min = min, m_max = max; }
    void SetSpace(float left, float right) { m_leftspace = left, m_rightspace = right; }
    void SetProgress(double value) { m_pos = value; }
    double DoubleValue() const { return m_pos; }
};

// trunc(left + (imageWidth - left - right) * (pos - min) / (max - min)).
double FillBoundary(const ProgressBarModel& bar, double imageWidth);

// The rectangles for a full image of imageWidth x imageHeight (0 width: no
// full image) and an optional empty image, drawn into bounds.
BarDrawing LayOutBar(const ProgressBarModel& bar, double imageWidth, double imageHeight, bool hasEmptyImage,
                     const BarRect& bounds);

}  // namespace Corvalde::Skin
