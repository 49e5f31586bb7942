// The version list of one post or model as the launch panel and the
// simulation dialog show it: string 507 for each listed version, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "LaunchPanel.h"
#include "PostDatabase.h"
#include "WideString.h"

// Fills `records` with the versions of post `post` of `database`, newest
// first. `typeOf(version, dedicated)` gives the type text of a version, or
// nullopt for a version that is not listed. True when the last version
// listed is a dedicated one.
template <class TypeOf>
bool ListPostVersions(const CPostDatabase& database, std::int32_t post, std::int32_t versions,
                      PanelVersionList& records, TypeOf typeOf) {
    bool lastDedicated = false;
    for (std::int32_t v = 0; v < versions; ++v) {
        VersionInfo version;
        if (!database.GetVersionInfo(post, v, version)) continue;
        const bool dedicated = version.secondWord != 0;
        const std::optional<CWideString> type = typeOf(version, dedicated);
        if (!type) continue;
        CWideString date, time;
        CWideString dateTime = version.date;
        dateTime += version.time;
        FormatEntryDate(dateTime, date, time);
        CWideString description;
        description.Format(PanelString(507), version.fullName.GetText(), date.GetText(), time.GetText(),
                           version.description.GetText(), version.machine.GetText(), type->GetText());
        PanelVersionItem item;
        item.description = description;
        item.revision = CWideString(std::to_string(version.version).c_str());
        item.dedicated = dedicated ? 1 : 0;
        records.push_front(std::move(item));
        lastDedicated = dedicated;
    }
    return lastDedicated;
}
