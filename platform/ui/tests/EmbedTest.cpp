// A resource file built into the program by ui_embed_resources, with the
// PNG file its IMAGE line names.
#include "Resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

bool LoadSampleResources(ui::Resources& resources, std::string* error);

TEST(EmbeddedResources, ReadIntoTheProgram) {
    ui::Resources r;
    std::string error;
    ASSERT_TRUE(LoadSampleResources(r, &error)) << error;
    ASSERT_NE(r.FindString(525), nullptr);
    EXPECT_EQ(r.FindString(525)->substr(0, 12), u"All CL Files");
    ASSERT_NE(r.FindMenu(905), nullptr);
    EXPECT_EQ(r.FindMenu(905)->items.at(0).popup.size(), 3u);
    // The image is the file's bytes, built in: no file is read at run time.
    std::ifstream in(std::string(UI_TEST_SOURCE_DIR) + "/dot.png", std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(r.FindImage("Dot"), nullptr);
    EXPECT_EQ(*r.FindImage("Dot"), file);
}
