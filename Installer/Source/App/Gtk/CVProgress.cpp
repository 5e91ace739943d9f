/*
 * Draws a skin's progress bar from two pixbufs into a GTK drawing area. Apply copies the model's
 * bar state into bar_ and queues a redraw; GTK later emits "draw", and OnDraw passes the cairo
 * context to Draw. There the layout is worked out afresh from bar_, the image size and the area's
 * current allocation.
 */
#include "App/Gtk/CVProgress.h"

#include "App/Gtk/RolloverImageButton.h"

namespace Corvalde::Installer {

CVProgress::CVProgress(GtkWidget* drawingArea) : area_(drawingArea) {
    g_signal_connect(area_, "draw", G_CALLBACK(&OnDraw), this);
}

CVProgress::~CVProgress() {
    // The widget is not owned and must still exist here; disconnecting first keeps a later draw
    // from reaching a dead object.
    g_signal_handlers_disconnect_by_data(area_, this);
    SetProgressImage(nullptr, nullptr);
}

// Takes over the caller's reference to both pixbufs, either of which may be null.
void CVProgress::SetProgressImage(GdkPixbuf* full, GdkPixbuf* empty) {
    if (full_) g_object_unref(full_);
    if (empty_) g_object_unref(empty_);
    full_ = full;
    empty_ = empty;
    if (full_) gtk_widget_set_size_request(area_, gdk_pixbuf_get_width(full_), gdk_pixbuf_get_height(full_));
    if (gtk_widget_get_visible(area_)) gtk_widget_queue_draw(area_);
}

void CVProgress::Apply(const Ui::BarState& state, const Ui::UiModel& model) {
    // One changed name decodes both images again.
    if (state.fullImage != fullName_ || state.emptyImage != emptyName_) {
        fullName_ = state.fullImage;
        emptyName_ = state.emptyImage;
        SetProgressImage(DecodeSkinImage(fullName_, model.SkinImage(fullName_)),
                         DecodeSkinImage(emptyName_, model.SkinImage(emptyName_)));
    }
    bar_.SetRange(state.min, state.max);
    bar_.SetSpace(state.leftSpace, state.rightSpace);
    bar_.SetProgress(state.pos);
    gtk_widget_queue_draw(area_);
}

gboolean CVProgress::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<CVProgress*>(self)->Draw(cr);
    // FALSE lets further draw handlers run.
    return FALSE;
}

namespace {
void DrawPart(cairo_t* cr, GdkPixbuf* pixbuf, const Skin::BarRect& source, const Skin::BarRect& destination) {
    if (source.width <= 0 || source.height <= 0 || destination.width <= 0 || destination.height <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, destination.x, destination.y, destination.width, destination.height);
    cairo_clip(cr);
    cairo_translate(cr, destination.x, destination.y);
    // A source 50 wide going to 100 gives a scale of 2; the check above rules out division by
    // zero.
    cairo_scale(cr, destination.width / source.width, destination.height / source.height);
    // The negative offset, in source units, puts the source part's corner on the destination's;
    // the clip hides the rest of the image.
    gdk_cairo_set_source_pixbuf(cr, pixbuf, -source.x, -source.y);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    cairo_restore(cr);
}
}  // namespace

void CVProgress::Draw(cairo_t* cr) {
    // Without a full image nothing is drawn, not even the empty one.
    if (!full_) return;
    const double width = gdk_pixbuf_get_width(full_);
    const double height = gdk_pixbuf_get_height(full_);
    const Skin::BarRect bounds{0, 0, static_cast<double>(gtk_widget_get_allocated_width(area_)),
                               static_cast<double>(gtk_widget_get_allocated_height(area_))};
    const Skin::BarDrawing drawing = Skin::LayOutBar(bar_, width, height, empty_ != nullptr, bounds);
    if (drawing.drawFull) DrawPart(cr, full_, drawing.fullSource, drawing.fullDestination);
    if (drawing.drawEmpty) DrawPart(cr, empty_, drawing.emptySource, drawing.emptyDestination);
}

}  // namespace Corvalde::Installer
