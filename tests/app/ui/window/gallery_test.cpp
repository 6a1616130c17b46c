// Screenshots of every widget of both modules in light and dark, saved under
// the build folder for people to look at (not compared).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/ui/material_scheme.h"
#include "drive.h"
#include "gallery/main_gallery.h"
#include "gallery/popup_gallery.h"

using tolm::ui::testing::run;
using tolm::ui::testing::settle;
using tolm::ui::testing::window_id;

namespace {

std::filesystem::path artifacts() {
    const char* dir = std::getenv("PELLARO_UI_ARTIFACTS");
    std::filesystem::path p = dir ? dir : "ui-artifacts";
    std::filesystem::create_directories(p);
    return p;
}

// Shows the gallery with the product's schemes, as the program's windows look.
template <class Palette, class Gallery>
void shoot(const Gallery& gallery, const std::string& title, const std::string& name) {
    tolm::app::ui::apply_pellaro_material_scheme(gallery->template global<Palette>());
    gallery->show();
    std::string id = window_id(title);
    ASSERT_FALSE(id.empty());
    for (bool dark : {false, true}) {
        gallery->invoke_set_dark(dark);
        settle();
        auto file = artifacts() / (name + (dark ? "-dark.png" : "-light.png"));
        std::filesystem::remove(file);
        run("import -window " + id + " " + file.string());
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    }
    gallery->hide();
}

TEST(Gallery, MainWidgetsInLightAndDark) {
    shoot<gx::MaterialPalette>(gx::MainGallery::create(), "pellaro-main-gallery", "main-gallery");
}

TEST(Gallery, PopupWidgetsInLightAndDark) {
    shoot<gy::MaterialPalette>(gy::PopupGallery::create(), "pellaro-popup-gallery",
                               "popup-gallery");
}

}  // namespace
