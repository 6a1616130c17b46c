// The product's light and dark Material colour schemes, installed into a
// window's MaterialPalette when the window starts.
#pragma once

#include "app/ui/runtime/types.h"

namespace tolm::app::ui {

// Fills every field of a generated MaterialScheme from one column of the
// product's table (0 light, 1 dark).
template <class Scheme>
void fill_product_scheme(Scheme& s, int column) {
    auto c = [column](std::uint32_t light, std::uint32_t dark) {
        return tolm::ui::Color::from_argb_encoded(0xFF000000u | (column == 0 ? light : dark));
    };
    s.primary = c(0x176bff, 0xa6c8ff);
    s.surface_tint = c(0x176bff, 0xa6c8ff);
    s.on_primary = c(0xffffff, 0x0a2f65);
    s.primary_container = c(0xdceaff, 0x173f77);
    s.on_primary_container = c(0x102c52, 0xdceaff);
    s.secondary = c(0x486588, 0xbccfe7);
    s.on_secondary = c(0xffffff, 0x173450);
    s.secondary_container = c(0xe4efff, 0x354d6a);
    s.on_secondary_container = c(0x173450, 0xe4efff);
    s.tertiary = c(0x247653, 0x8ee6b0);
    s.on_tertiary = c(0xffffff, 0x073d28);
    s.tertiary_container = c(0xd4f5e3, 0x175b3d);
    s.on_tertiary_container = c(0x073d28, 0xd4f5e3);
    s.error = c(0xba1a1a, 0xffb4ab);
    s.on_error = c(0xffffff, 0x690005);
    s.error_container = c(0xffdad6, 0x93000a);
    s.on_error_container = c(0x410002, 0xffdad6);
    s.background = c(0xffffff, 0x0b1524);
    s.on_background = c(0x102c52, 0xedf5ff);
    s.surface = c(0xffffff, 0x101f33);
    s.on_surface = c(0x102c52, 0xedf5ff);
    s.surface_variant = c(0xe7f0fa, 0x243953);
    s.on_surface_variant = c(0x526985, 0xb9cae0);
    s.outline = c(0x7389a3, 0x8199b6);
    s.outline_variant = c(0xdce7f4, 0x304762);
    s.shadow = c(0x000000, 0x000000);
    s.scrim = c(0x000000, 0x000000);
    s.inverse_surface = c(0x142b47, 0xf0f7ff);
    s.inverse_on_surface = c(0xf0f7ff, 0x102c52);
    s.inverse_primary = c(0xa6c8ff, 0x176bff);
    s.primary_fixed = c(0xdceaff, 0xdceaff);
    s.on_primary_fixed = c(0x102c52, 0x102c52);
    s.primary_fixed_dim = c(0xa6c8ff, 0xa6c8ff);
    s.on_primary_fixed_variant = c(0x124ea9, 0x124ea9);
    s.secondary_fixed = c(0xe4efff, 0xe4efff);
    s.on_secondary_fixed = c(0x173450, 0x173450);
    s.secondary_fixed_dim = c(0xbccfe7, 0xbccfe7);
    s.on_secondary_fixed_variant = c(0x354d6a, 0x354d6a);
    s.tertiary_fixed = c(0xd4f5e3, 0xd4f5e3);
    s.on_tertiary_fixed = c(0x073d28, 0x073d28);
    s.tertiary_fixed_dim = c(0x8ee6b0, 0x8ee6b0);
    s.on_tertiary_fixed_variant = c(0x175b3d, 0x175b3d);
    s.surface_dim = c(0xdee8f3, 0x0b1524);
    s.surface_bright = c(0xffffff, 0x243953);
    s.surface_container_lowest = c(0xffffff, 0x08111f);
    s.surface_container_low = c(0xf0f7ff, 0x101f33);
    s.surface_container = c(0xeaf2fc, 0x16283f);
    s.surface_container_high = c(0xe3edf9, 0x1d314a);
    s.surface_container_highest = c(0xdce7f4, 0x243953);
}

// Reads the palette's schemes, replaces both by the product's and writes them
// back (either module's MaterialPalette).
template <class Palette>
void apply_pellaro_material_scheme(const Palette& palette) {
    auto schemes = palette.get_schemes();
    fill_product_scheme(schemes.light, 0);
    fill_product_scheme(schemes.dark, 1);
    palette.set_schemes(schemes);
}

}  // namespace tolm::app::ui
