#include "AutoCrop/Items.h"

namespace kel {

ItemsResult FindItems(const ImageView& view, std::uint32_t dpi,
                      const ItemsOptions& options) noexcept {
    (void)view;
    (void)dpi;
    (void)options;
    ItemsResult result;
    result.status = ItemsStatus::Refused;
    return result;
}

const char* ContentName(Content content) noexcept {
    switch (content) {
        case Content::None: return "none";
        case Content::Found: return "found";
        case Content::Whole: return "whole";
    }
    return "none";
}

const char* LidKindName(LidKind kind) noexcept {
    switch (kind) {
        case LidKind::Light: return "light";
        case LidKind::Mid: return "mid";
        case LidKind::Dark: return "dark";
    }
    return "light";
}

}  // namespace kel
