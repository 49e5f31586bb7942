// The post and revision lists of the launch panel, the description and the
// MACHIN statement controls that follow them, and the post name OK stores.
#include "LaunchPanel.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "DefFile.h"
#include "InstallNames.h"
#include "Messages.h"
#include "PostData.h"
#include "PostDatabase.h"
#include "Shell.h"
#include "VersionEntries.h"

namespace {

CWideString W(ui::TextView text) { return CWideString(text.data(), static_cast<std::int32_t>(text.size())); }

constexpr std::int32_t kDateBufferSize = 80;

// Characters outside ASCII become "?", which ends the number. A text without leading digits gives
// 0, so callers must check ranges themselves.
int AtoiOf(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return std::atoi(narrow.c_str());
}

// The process-wide switch for the database layer's message boxes, off for
// the time of a listing.
class QuietDatabaseMessages {
public:
    QuietDatabaseMessages() { ErrorBoxesEnabled = 0; }
    // Sets the switch to 1 instead of restoring its earlier value, so these objects must not be
    // nested.
    ~QuietDatabaseMessages() { ErrorBoxesEnabled = 1; }
    QuietDatabaseMessages(const QuietDatabaseMessages&) = delete;
    QuietDatabaseMessages& operator=(const QuietDatabaseMessages&) = delete;
};

// Cuts after the conversion to wide text, so a multi-byte character is never split. At most 79
// characters remain, one less than the buffer size, which leaves room for a terminator.
CWideString Cut(const std::string& text) {
    CWideString out(NarrowToWide(text).c_str());
    if (out.GetLength() > kDateBufferSize - 1) out = out.Left(kDateBufferSize - 1);
    return out;
}

}  // namespace

// --- free functions ---------------------------------------------------------------

void FormatEntryDate(const CWideString& dateTime, CWideString& date, CWideString& time) {
    // Both results are emptied first; every early return below therefore leaves them empty, not
    // half filled.
    date.Empty();
    time.Empty();
    const std::u16string text(dateTime.View());
    constexpr auto npos = std::u16string::npos;
    const std::size_t dash = text.find(u'-');
    // Expects texts such as "5-MAR-2004 09:07:30.25". Here the dash is at 1, the month takes 2 to
    // 4, and the year starts at dash + 5 = 6, behind the second dash. The example gives "Friday, 5
    // March 2004" in an English locale.
    if (dash == npos || dash + 5 > text.size()) return;
    const int day = AtoiOf(text.substr(0, dash));
    static constexpr const char16_t* kMonths[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                                  u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
    // An unknown month name leaves 0, which the ok() test below rejects.
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (W(std::u16string_view(text).substr(dash + 1, 3)).CompareNoCase(CWideString(kMonths[m])) == 0) month = m + 1;
    const std::size_t yearStart = dash + 5;
    // The search starts at the year, so a blank in front of a one-digit day is not mistaken for
    // the one before the time.
    const std::size_t blank = text.find(u' ', yearStart);
    if (blank == npos) return;
    const int year = AtoiOf(text.substr(yearStart, blank - yearStart));
    const std::size_t colon1 = text.find(u':', blank + 1);
    if (colon1 == npos) return;
    const std::size_t colon2 = text.find(u':', colon1 + 1);
    if (colon2 == npos) return;
    const int hour = AtoiOf(text.substr(blank + 1, colon1 - blank - 1));
    const int minute = AtoiOf(text.substr(colon1 + 1, colon2 - colon1 - 1));
    const std::size_t dot = text.find(u'.', colon2 + 1);
    // The fraction after the dot is dropped; without a dot the rest of the text is the seconds.
    const int second = AtoiOf(text.substr(colon2 + 1, dot == npos ? npos : dot - colon2 - 1));

    // The values a system time may hold; anything else cannot be formatted.
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || year < 1601 || year > 30827 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // strftime takes the weekday name from tm_wday and does not work it out from the date, so it
    // must be computed here.
    tm.tm_wday = static_cast<int>(weekday{sys_days{ymd}}.c_encoding());
    // Larger than the 80-character limit because the names and the time format follow the locale
    // and may need several bytes per character; Cut applies the limit afterwards.
    char buffer[kDateBufferSize * 4];
    if (std::strftime(buffer, sizeof buffer, "%A, %-d %B %Y", &tm) > 0) date = Cut(buffer);
    if (std::strftime(buffer, sizeof buffer, "%X", &tm) > 0) time = Cut(buffer);
}

// Splits the record's post name into what SelectNamedPost looks for: a MACHIN number or a list
// name. "7" is MACHIN 7, "MILL.160;3" searches for "MILL", and "MILL.150;2" for "MILL.150". The
// revision is dropped in both cases.
NamedPostSearch ParseNamedPost(const CWideString& postName) {
    NamedPostSearch search;
    const std::int32_t length = postName.GetLength();
    const auto digit = [&](std::int32_t i) { return postName.GetAt(i) >= u'0' && postName.GetAt(i) <= u'9'; };
    // One or two digits are a MACHIN statement number, "0" included; only
    // "00" is a name.
    if ((length == 1 && digit(0)) ||
        (length == 2 && digit(0) && digit(1) && postName.Compare(CWideString("00")) != 0)) {
        search.machin = AtoiOf(std::u16string(postName.View()));
        search.isMachin = true;
        return search;
    }
    const std::int32_t dot = postName.Find(u'.');
    const std::int32_t semicolon = postName.Find(u';');
    // Release 160 is cut off because listed names without a "." stand for it; GetSelectedPostName
    // adds ".160" back.
    if (dot >= 0 && postName.Mid(dot + 1, 3).Compare(CWideString("160")) == 0)
        search.name = postName.Left(dot);
    else if (dot >= 0 && semicolon >= 0)  // NAME.REL;n of another release
        search.name = postName.Left(semicolon);
    else
        search.name = postName;
    // A name with a release must match exactly; only one without a dot may be found as part of a
    // list entry.
    search.substring = dot < 0;
    return search;
}

// --- the lists -----------------------------------------------------------------------

PanelVersionList* CLaunchPanelDlg::PostRecords(int index) const {
    if (index <= 0) return nullptr;  // entry 0 is the MACHIN entry
    // The pointer belongs to m_records and is valid only until ClearPostList.
    return static_cast<PanelVersionList*>(m_cbPost.GetItemObject(index));
}

void CLaunchPanelDlg::ClearPostList() {
    // The list items hold raw pointers into m_records, so they go before the records are
    // destroyed.
    m_cbPost.ResetContent();
    m_records.clear();
    m_cbRevision.ResetContent();
}

void CLaunchPanelDlg::FillPostList() {
    ui::CWaitCursor wait;
    // Brings the panel's fields into the members first, since the database name is read from
    // m_strDatabase below.
    UpdateData(true);
    ClearPostList();
    // The index refers to the old list and would point to an unrelated post in the new one.
    m_nLastImagePost = -1;
    std::int32_t count = 0;
    {
        // Covers this block only: the destructor switches the boxes back on at the early return as
        // well, and before the selection handlers run.
        QuietDatabaseMessages quiet;

        CWideString databaseName = W(m_strDatabase);
        bool fromMemory = false;
        if (const std::uint32_t memory = MemoryDatabaseEntry(); memory != 0) {
            const CWideString path = MemoryDatabasePath(memory);
            if (!path.IsEmpty()) {
                databaseName = path;
                fromMemory = true;
            }
        }
        CPostDatabase database(GetPlatformNumber(), GetInstallName(kNameLockMode, kLetterLaunchPanel));
        const std::int32_t memoryDatabase = m_options.camSettings ? m_options.camSettings->memoryDatabase : 0;
        if (memoryDatabase == 0 && !PanelFileExists(databaseName)) {
            m_strDatabase.clear();
            databaseName.Empty();
            m_cbDatabase.SetWindowText(u"");
        }
        // With no database name, a missing default database is created, but it is not listed in
        // this call.
        if (databaseName.IsEmpty()) {
            const CWideString defaultName = GetInstallName(kNameDefaultDatabase, kLetterLaunchPanel);
            if (!defaultName.IsEmpty() && !PanelFileExists(defaultName)) {
                database.SetMessageSwitch(0);
                CreateNewDatabase(database, defaultName);
                database.SetMessageSwitch(1);
            }
            // Nothing is listed: OK needs a post, whatever the panel showed before.
            const bool cl = !m_strClFile.empty();
            m_btnOk.EnableWindow(false);
            m_btnOptions.EnableWindow(false);
            // Simulation depends on the CL file alone, so it stays available without a post.
            if (!cl) m_btnSimulation.EnableWindow(false);
            return;
        }

        if (database.SetFileAndReadDirectory(databaseName, 0) != 0) {
            // The message names m_strDatabase, which is not the file that was opened when the path
            // came from the memory database.
            if (!fromMemory) ui::AfxMessageBox(PanelFormat(538, W(m_strDatabase)).View());
        } else if (database.ReadAllowed() != 1) {
            ui::AfxMessageBox(u"Unable to read database.");
        } else {
            for (std::int32_t p = 0; p < database.GetPostCount(); ++p) {
                PostInfo info;
                if (!database.GetPostInfo(p, info) || info.kind != 0) continue;
                const int entry = m_cbPost.InsertItem(-1, info.listName.View(), -1);
                if (entry < 0) continue;
                auto records = std::make_unique<PanelVersionList>();
                const bool lastDedicated = ListPostVersions(
                    database, p, info.versions, *records,
                    [](const VersionInfo& version, bool dedicated) -> std::optional<CWideString> {
                        if (version.machineNumber == -1 && !dedicated) return std::nullopt;
                        const std::uint32_t type = dedicated                    ? 575
                                                   : version.machineNumber == -1 ? 576
                                                   : version.machineNumber == 1  ? 577
                                                                                 : 578;
                        return PanelString(type);
                    });
                if (records->empty()) {
                    // A post without any usable version is taken out again. It was appended last,
                    // so no other entry changes its index.
                    m_cbPost.DeleteItem(entry);
                    continue;
                }
                m_cbPost.SetItemImage(entry, lastDedicated ? 2 : 0);
                m_cbPost.SetItemObject(entry, records.get());
                // Moving the unique_ptr leaves the list at its address, so the pointer just stored
                // in the item stays good.
                m_records.push_back(std::move(records));
            }
            count = m_cbPost.GetCount();
            // Inserted after the posts, which moves them up to index 1 and on; PostRecords relies
            // on entry 0 being MACHIN. An empty list gets no such entry, so OnSelChangePost can
            // recognise it by a count of 0.
            if (count > 0) m_cbPost.InsertItem(0, PanelString(545).View(), -1);
        }
    }

    // Prefers the first real post over the MACHIN entry. In an empty list, selecting 0 fails and
    // the buttons are disabled.
    const int first = m_cbPost.GetCount() > 1 ? 1 : 0;
    if (m_cbPost.SetCurSel(first) == ui::CB_ERR || m_strClFile.empty()) {
        m_btnOk.EnableWindow(false);
        m_btnOptions.EnableWindow(false);
        if (m_strClFile.empty()) m_btnSimulation.EnableWindow(false);
    }
    // The record's post name counts only while the panel is being set up; later fills start at the
    // first post.
    if (m_bInitialised == 0 && !m_options.postName.IsEmpty()) {
        SelectNamedPost();
        OnSelChangePost();
        m_cbRevision.SetCurSel(0);
        OnSelChangeRevision();
    } else {
        OnSelChangePost();
    }
}

void CLaunchPanelDlg::SelectNamedPost() {
    const NamedPostSearch search = ParseNamedPost(m_options.postName);
    if (search.isMachin) {
        m_editMachin.SetWindowText(m_options.postName.View());
        m_cbPost.SetCurSel(0);
        return;
    }
    int found = ui::CB_ERR;
    const int count = m_cbPost.GetCount();
    // An exact match, ignoring case, has priority over a partial one: "MILL" must not pick an
    // earlier "BIGMILL".
    for (int i = 0; i < count && found == ui::CB_ERR; ++i)
        if (W(m_cbPost.GetLBText(i)).CompareNoCase(search.name) == 0) found = i;
    if (found == ui::CB_ERR && search.substring) {
        for (int i = 0; i < count && found == ui::CB_ERR; ++i)
            if (W(m_cbPost.GetLBText(i)).Find(m_options.postName) >= 0) found = i;
    }
    if (found != ui::CB_ERR) {
        m_cbPost.SetCurSel(found);
        return;
    }
    const SCamSettings* cam = m_options.camSettings;
    // A failed search leaves the selection made by FillPostList. The user is told only when a post
    // was given and there is no parent window; otherwise the first post stands in silently.
    if (cam && cam->postGiven && cam->parentWindow == 0)
        ui::AfxMessageBox(PanelFormat(539, m_options.postName, W(m_strDatabase)).View());
}

// Brings the description, the MACHIN controls and the revision list in line with the selected
// entry. Four cases differ: empty list, no selection, the MACHIN entry and a real post. Only the
// last one goes on to OnSelChangeRevision, which fills in the description.
void CLaunchPanelDlg::OnSelChangePost() {
    const int count = m_cbPost.GetCount();
    const int sel = m_cbPost.GetCurSel();
    auto showMachin = [&](bool show) {
        const int command = show ? ui::SW_SHOW : ui::SW_HIDE;
        m_editMachin.ShowWindow(command);
        m_spinMachin.ShowWindow(command);
        m_lblMachin.ShowWindow(command);
    };
    if (count == 0) {
        m_txtDescription.SetWindowText(PanelString(554).View());
        m_txtDescription.ShowWindow(ui::SW_SHOW);
        showMachin(false);
    } else if (sel < 0) {
        m_txtDescription.ShowWindow(ui::SW_HIDE);
        showMachin(false);
    } else if (sel == 0) {
        m_txtDescription.ShowWindow(ui::SW_HIDE);
        showMachin(true);
        // MACHIN has no revisions, and those of the previously selected post must not remain.
        m_cbRevision.ResetContent();
        m_cbRevision.EnableWindow(false);
    } else {
        m_cbRevision.ResetContent();
        const PanelVersionList* records = PostRecords(sel);
        if (records)
            for (const PanelVersionItem& item : *records) m_cbRevision.AddString(item.revision.View());
        m_cbRevision.SetCurSel(0);
        // Called directly because the description and the tape extension have to follow the new
        // post's first revision at once.
        OnSelChangeRevision();
        // With a single revision there is nothing to choose, so the list is locked.
        m_cbRevision.EnableWindow(records && records->size() > 1);
        showMachin(false);
        m_txtDescription.ShowWindow(ui::SW_SHOW);
    }
    if (sel >= 0 && !m_strClFile.empty()) EnableLaunchButtons(true, true, true);
}

// Takes the first record as the newest one and shows its image again, undoing the image of an
// older revision picked earlier.
void CLaunchPanelDlg::SetPostImageFromNewest(int index) {
    const PanelVersionList* records = PostRecords(index);
    if (records && !records->empty()) m_cbPost.SetItemImage(index, records->front().dedicated ? 2 : 0);
}

void CLaunchPanelDlg::OnSelChangeRevision() {
    const int post = m_cbPost.GetCurSel();
    const PanelVersionList* records = PostRecords(post);
    if (!records) {
        if (m_cbPost.GetCount() > 0) m_txtDescription.ShowWindow(ui::SW_HIDE);
    } else if (const int revision = m_cbRevision.GetCurSel(); revision >= 0) {
        auto it = records->begin();
        // The row in the revision list serves as the position in the records, so both must keep
        // the same order.
        for (int i = 0; i < revision && it != records->end(); ++i) ++it;
        if (it != records->end()) {
            m_txtDescription.SetWindowText(it->description.View());
            m_txtDescription.ShowWindow(ui::SW_SHOW);
            if (!m_strClFile.empty()) {
                m_btnOk.EnableWindow(true);
                m_btnOptions.EnableWindow(true);
            }
            m_cbPost.SetItemImage(post, it->dedicated ? 2 : 0);
            m_cbPost.Invalidate(true);
            m_cbPost.UpdateWindow();
            // Only the selected post shows the image of a chosen revision. If revision row 2 of
            // post 3 set its image, selecting post 5 returns post 3 to the image of its first
            // record. The value -1 means no post was changed yet.
            if (m_nLastImagePost >= 0 && m_nLastImagePost != post) SetPostImageFromNewest(m_nLastImagePost);
            m_nLastImagePost = post;
        }
    }
    // Runs without records too: for the MACHIN entry the extension becomes "", so none is left
    // over from the post before.
    if (m_options.camSettings) m_options.camSettings->postTapeExtension = GetPostTapeExtension();
    // Asks only while the options are accepted and bit 2 of tapeNameState is clear. Yes withdraws
    // the acceptance; any other answer keeps it. The question comes before CompleteOutputNames so
    // that the call works with the answer.
    if (m_options.optionsAccepted && !(m_options.tapeNameState & 2)) {
        if (ui::AfxMessageBox(PanelString(579).View(), ui::MB_YESNO | ui::MB_ICONQUESTION) == ui::IDYES)
            m_options.optionsAccepted = 0;
    }
    CompleteOutputNames(m_options);
}

// Builds the full name from the two lists: "MILL" with its first revision gives "MILL.160", with a
// later revision "3" it gives "MILL.160;3". A listed name that already has a "." or ";" keeps that
// part. The result is empty without a selection, or for MACHIN when the caller does not allow it.
CWideString CLaunchPanelDlg::GetSelectedPostName(bool machinAllowed) {
    const int sel = m_cbPost.GetCurSel();
    if (sel > 0) {
        CWideString name = W(m_cbPost.GetLBText(sel));
        if (name.Find(u'.') < 0) name += CWideString(".160");
        const int revision = m_cbRevision.GetCurSel();
        // Row 0 is left without a number, so the name is not tied to one revision.
        if (name.Find(u';') < 0 && revision > 0) {
            name += u';';
            name += W(m_cbRevision.GetLBText(revision));
        }
        return name;
    }
    if (sel == 0 && machinAllowed) return CWideString(std::to_string(m_nMachin).c_str());
    return CWideString();
}

CWideString CLaunchPanelDlg::GetPostTapeExtension() {
    const CWideString post = GetSelectedPostName(false);
    if (post.IsEmpty()) return CWideString();
    CWideString database = W(m_strDatabase);
    // A memory database takes the place of the named one, in the same way as in FillPostList.
    if (const std::uint32_t memory = MemoryDatabaseEntry(); memory != 0) database = MemoryDatabasePath(memory);
    // Opened anew on every choice, messages off; any failure gives "".
    return LoadPostTapeExtension(database, post);
}
