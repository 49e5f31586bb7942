// A resource file built into the program by ui_embed_resources.
#include "Resources.h"

#include <gtest/gtest.h>

#include <string>

bool LoadSampleResources(ui::Resources& resources, std::string* error);

TEST(EmbeddedResources, ReadIntoTheProgram) {
    ui::Resources r;
    std::string error;
    ASSERT_TRUE(LoadSampleResources(r, &error)) << error;
    ASSERT_NE(r.FindString(525), nullptr);
    EXPECT_EQ(r.FindString(525)->substr(0, 12), u"All CL Files");
    ASSERT_NE(r.FindMenu(905), nullptr);
    EXPECT_EQ(r.FindMenu(905)->items.at(0).popup.size(), 3u);
}
