// The naming scheme of the installation: files, folders, registry keys and
// help files of the tools of the family, by name type and product letter.
// Environment variables are read at every call.
#pragma once

#include "WideString.h"

// Name types.
enum InstallNameType : int {
    kNameDefaultDatabase = 0,
    kNameInstallFolder = 1,
    kNameHomeFolder = 2,
    kNameDefaultDefFile = 3,
    kNameWorkFolder = 4,
    kNameProductWord = 5,
    kNameLanguageFile = 8,
    kNameLanguageFolder = 9,
    kNameDatabaseMagic = 11,
    kNameLockMode = 12,
    kNameFamilyPrefix = 13,
    kNameRegistryKey = 14,
    kNameRegistryProfile = 15,
    kNameWordsFile = 16,
    kNameInputFormat = 17,
    kNameHelpFile = 18,
};

// Product letters this system passes.
inline constexpr int kLetterAny = 0;
inline constexpr int kLetterCatalogue = 1;
inline constexpr int kLetterLaunchPanel = 5;

// Fills `out` with the name and returns it; a name that cannot be formed is
// empty. Folders end with "\".
CWideString& GetInstallName(CWideString& out, int type, int letter);
CWideString GetInstallName(int type, int letter);

int GetPlatformCode();
int GetPlatformNumber();
