// The image progress bar as a GtkDrawingArea with the size of the full bar
// image: the bar is designed for images as wide as the view. Its draw
// handler takes the toolkit-neutral geometry and draws each source part
// scaled into its destination rectangle, over what is below at full alpha.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "App/UiModel.h"
#include "SkinHandling/ProgressBarGeometry.h"

namespace Corvalde::Installer {

class CVProgress {
public:
    explicit CVProgress(GtkWidget* drawingArea);
    ~CVProgress();
    CVProgress(const CVProgress&) = delete;
    CVProgress& operator=(const CVProgress&) = delete;

    // Range, value, margins and images from the model's bar; the images are
    // decoded again when their names change.
    void Apply(const Ui::BarState& state, const Ui::UiModel& model);
    void SetProgressImage(GdkPixbuf* full, GdkPixbuf* empty);
    double DoubleValue() const { return bar_.DoubleValue(); }
    GtkWidget* widget() const { return area_; }

private:
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    void Draw(cairo_t* cr);

    GtkWidget* area_;
    Skin::ProgressBarModel bar_;
    GdkPixbuf* full_ = nullptr;
    GdkPixbuf* empty_ = nullptr;
    std::string fullName_, emptyName_;
};

}  // namespace Corvalde::Installer
