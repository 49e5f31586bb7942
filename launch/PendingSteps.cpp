// Settings steps of the start-up that later parts of the launcher provide.
// Until then each keeps the record as it is: no registry, no DEF or job file
// is read or written. A step that gets built moves out of this file.
#include "StartupSteps.h"

void SetupRegistryKey() {}

std::int32_t GetProfileInt(const char*, const char*, std::int32_t defaultValue) { return defaultValue; }

int DefFilesUnchanged(const CWideString&, const CWideString&, std::int32_t) { return 0; }

void LoadSettings(SLaunchOptions&) {}

void SaveSettings(SLaunchOptions&) {}

int ReadDefFile(const CWideString&, SLaunchOptions&) { return 1; }

CWideString KitDefPath(const CWideString&) { return CWideString(); }

void ReadJobDefAndKit(const CWideString&, SLaunchOptions&) {}

void ReadJobFile(const CWideString&, SLaunchOptions&) {}
