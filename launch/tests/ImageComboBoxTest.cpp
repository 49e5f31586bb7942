// The image combo box and the menu button on a dialog opened without a shell.
#include "ImageComboBox.h"
#include "MenuButton.h"

#include "Dialog.h"
#include "Resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ui;

class BoxDlg : public CDialog {
public:
    BoxDlg() : CDialog(9901) {
        std::string error;
        EXPECT_TRUE(AppResources().Parse(R"(
DIALOG 9901 "Boxes" 200 100
  CONTROL 1018 COMBOBOX "" 10 10 120 80 DROPDOWNLIST OWNERDRAW HASSTRINGS
  CONTROL 1058 PUSHBUTTON "&JOB" 10 40 50 14 OWNERDRAW
  CONTROL 1 PUSHBUTTON "OK" 140 80 50 14 DEFAULT
END
)",
                                         &error))
            << error;
        Map(Event::SelChange, 1018, [this] { ++selChanges; });
    }
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, 1018, box);
        DDX_Control(pDX, 1058, job);
    }
    CImageComboBox box;
    CMenuButton job;
    int selChanges = 0;
};

class ImageComboBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dlg.Open());
        ASSERT_TRUE(dlg.InitDialog());
    }
    void Fill(std::initializer_list<const char16_t*> texts) {
        for (const char16_t* t : texts) ASSERT_GE(dlg.box.InsertItem(-1, t, 0), 0);
    }
    BoxDlg dlg;
};

TEST_F(ImageComboBoxTest, TypeAheadSearchesForwardFromTheLastMatch) {
    Fill({u"ALPHA", u"BETA", u"BRAVO"});
    struct Step {
        char16_t key;  // a character, or 0 for the down arrow
        int selection;
        const char16_t* typed;
    };
    const Step steps[] = {
        {u'b', 1, u"B"},      // BETA
        {u'r', 2, u"BR"},     // BRAVO
        {u'x', 2, u"BRX"},    // no match: BRAVO stays selected
        {0, 2, u""},          // an arrow key starts afresh (and the box's own handling runs)
        {u'a', 0, u"A"},      // lower case matches upper case
        {u'L', 0, u"AL"},
    };
    for (const Step& s : steps) {
        if (s.key) ASSERT_TRUE(dlg.UserChar(1018, s.key));
        else ASSERT_TRUE(dlg.UserKey(1018, VK_DOWN));
        EXPECT_EQ(dlg.box.GetCurSel(), s.selection) << char(s.key);
        EXPECT_EQ(dlg.box.TypedText(), s.typed) << char(s.key);
    }
    // Type-ahead selections are made by program: the only notification came
    // from the arrow key.
    EXPECT_EQ(dlg.selChanges, 0);
    dlg.UserKey(1018, VK_DOWN);  // ALPHA -> BETA, notified
    EXPECT_EQ(dlg.selChanges, 1);
    // Dropping the list down resets the search too.
    dlg.UserChar(1018, u'b');
    ASSERT_TRUE(dlg.UserDropDown(1018));
    EXPECT_EQ(dlg.box.LastMatch(), -1);
    EXPECT_TRUE(dlg.box.TypedText().empty());
}

TEST_F(ImageComboBoxTest, EntriesOwnTheirRecords) {
    int objects[3] = {10, 20, 30};
    Fill({u"ALPHA", u"BETA", u"BRAVO"});
    for (int i = 0; i < 3; ++i) dlg.box.SetItemObject(i, &objects[i]);
    dlg.box.DeleteItem(1);
    ASSERT_EQ(dlg.box.GetCount(), 2);
    EXPECT_EQ(dlg.box.GetItemObject(0), &objects[0]);
    EXPECT_EQ(dlg.box.GetItemObject(1), &objects[2]);
    EXPECT_EQ(dlg.box.GetLBText(1), u"BRAVO");
    // A position the box refuses keeps no record.
    EXPECT_LT(dlg.box.InsertItem(7, u"FAR", 0), 0);
    EXPECT_EQ(dlg.box.GetCount(), 2);
    // Foreign item data is not taken for a record.
    dlg.box.SetItemData(0, 12345);
    EXPECT_EQ(dlg.box.GetItemObject(0), nullptr);
    dlg.box.ResetContent();
    EXPECT_EQ(dlg.box.GetCount(), 0);
    // Closing the dialog resets the box through its destroy handler.
    Fill({u"GAMMA"});
    dlg.Close();
    EXPECT_EQ(dlg.box.GetItemObject(0), nullptr);
}

TEST_F(ImageComboBoxTest, DrawsImageTextAndSelectionFrames) {
    CImageList images;
    ASSERT_TRUE(images.Create(16, 16, 0xFF00FF, 10, 32));
    ASSERT_EQ(images.AddStrip(std::vector<std::uint32_t>(16 * 16 * 10, 0x808080), 160, 16), 0);
    dlg.box.SetImageList(&images);
    ASSERT_EQ(dlg.box.InsertItem(-1, u"MILL", 2), 0);
    ASSERT_EQ(dlg.box.InsertItem(-1, u"Use MACHIN statement", -1), 1);
    // The control's model carries the images too (for shells that look).
    EXPECT_EQ(dlg.box.CListControl::GetItemImage(0), 2);
    EXPECT_EQ(dlg.box.CListControl::GetItemImage(1), -1);
    struct Case {
        int item;
        unsigned action;
        unsigned state;
        std::vector<std::string> ops;
    };
    const Case cases[] = {
        {0, ODA_DRAWENTIRE, 0, {"image 2 7,16", "text 30,18 MILL"}},
        {1, ODA_DRAWENTIRE, ODS_SELECTED, {"text 30,18 Use MACHIN statement", "frame 0,16-120,32 #000000"}},
        {0, ODA_SELECT, ODS_SELECTED, {"frame 0,16-120,32 #000000"}},
        {0, ODA_SELECT, 0, {"frame 0,16-120,32 #ffffff"}},
        {0, ODA_FOCUS, 0, {}},
        {2, ODA_DRAWENTIRE, 0, {}},   // past the end
        {-1, ODA_DRAWENTIRE, 0, {}},  // no entry
    };
    for (const Case& c : cases) {
        RecordingDC dc;
        DRAWITEMSTRUCT dis;
        dis.itemID = c.item;
        dis.itemAction = c.action;
        dis.itemState = c.state;
        dis.pDC = &dc;
        dis.rcItem = {0, 16, 120, 32};
        dlg.box.DrawItem(&dis);
        EXPECT_EQ(dc.ops, c.ops) << c.item << " " << c.action << " " << c.state;
    }
    MEASUREITEMSTRUCT mis;
    dlg.box.MeasureItem(&mis);
    EXPECT_EQ(mis.itemHeight, 16);
    EXPECT_EQ(dlg.box.CompareItem(nullptr), 0);
}

TEST_F(ImageComboBoxTest, MenuButtonDrawsFaceCaptionAndTriangle) {
    // 50 x 14 dialog units.
    RECT rc = dlg.ControlRect(1058);
    rc = {0, 0, rc.Width(), rc.Height()};
    ASSERT_EQ(rc.right, 75);
    ASSERT_EQ(rc.bottom, 23);
    for (bool pushed : {false, true}) {
        RecordingDC dc;
        dc.SetTextColor(RGB(1, 2, 3));
        DRAWITEMSTRUCT dis;
        dis.itemID = 0;
        dis.itemState = pushed ? ODS_SELECTED : 0;
        dis.pDC = &dc;
        dis.rcItem = rc;
        dlg.job.DrawItem(&dis);
        std::vector<std::string> want = {std::string("button 0,0-75,23") + (pushed ? " pushed" : ""),
                                         "centred 0,0-75,23 &JOB #000000",
                                         "polygon 63,8 67,11 63,14 #000000 #000000"};
        EXPECT_EQ(dc.ops, want);
        EXPECT_EQ(dc.GetTextColor(), RGB(1, 2, 3));  // restored
    }
}

}  // namespace
