/*
 * Decides which of four image names a button shows from its enabled state and the pointer events
 * forwarded to it. Enabling, disabling or renaming the images resets the choice, while pointer
 * events change it only on an enabled button. The names sit in an array indexed by the Image enum,
 * so the two must keep the same length.
 */
#include "SkinHandling/RolloverImageButtonModel.h"

#include <utility>

namespace Corvalde::Skin {

RolloverImageButtonModel::RolloverImageButtonModel(bool enabled) : m_enabled(enabled) {
    shown_ = m_enabled ? Image::Normal : Image::Disabled;
}

void RolloverImageButtonModel::SetNormalImage(std::string normal, std::string rollover, std::string clicked,
                                              std::string disabled) {
    images_[static_cast<int>(Image::Normal)] = std::move(normal);
    images_[static_cast<int>(Image::Rollover)] = std::move(rollover);
    images_[static_cast<int>(Image::Clicked)] = std::move(clicked);
    images_[static_cast<int>(Image::Disabled)] = std::move(disabled);
    shown_ = m_enabled ? Image::Normal : Image::Disabled;
}

void RolloverImageButtonModel::SetImagesWithFilename(const std::string& base) {
    base_ = base;
    SetNormalImage(base + "_normal.png", base + "_over.png", base + "_down.png", base + "_disabled.png");
}

void RolloverImageButtonModel::SetEnabled(bool enabled) {
    m_enabled = enabled;
    shown_ = enabled ? Image::Normal : Image::Disabled;
}

void RolloverImageButtonModel::MouseEntered() {
    if (m_enabled && m_active) shown_ = Image::Rollover;
}

void RolloverImageButtonModel::MouseExited() {
    if (m_enabled && m_active) shown_ = Image::Normal;
}

bool RolloverImageButtonModel::MouseDown() {
    if (!m_enabled) return false;
    // A press drops the rollover look until the next MouseEntered; m_active plays no part here, so
    // a press counts even with rollover off.
    shown_ = Image::Normal;
    return true;
}

const std::string& RolloverImageButtonModel::ImageName(Image image) const {
    return images_[static_cast<int>(image)];
}

}  // namespace Corvalde::Skin
