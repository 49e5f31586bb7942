// The product's service utilities: a site's services on the service control
// manager of platform/win (a service is a key of the file-backed registry
// under HKLM\SYSTEM\CurrentControlSet\Services). A site's service is named
// "<base name>_<site>".
//
// A failure records the base library's error (QRNBC catalogue) as the current
// error (QRNErrorObject.h) with the system's text.
#pragma once

#include <string>

class QRNNTServiceUtilities {
public:
    // "<base name>_<site>".
    static std::string ServiceName(const std::string& site, const std::string& baseName);
    // Non-zero when the site's service exists.
    static int IsRegistered(const std::string& site, const std::string& baseName);
    // Creates the service: its display name, the program path as its
    // ImagePath (in double quotes when it holds a blank), start type 2 (with the system) when `startAtBoot`, else 3.
    // A non-empty `dependsOn` (the base name of another service of the site)
    // becomes the text value DependOnService "<dependsOn>_<site>" of the key.
    // 0 on success.
    static int Register(const std::string& site, const std::string& baseName, const std::string& displayName,
                        const std::string& programPath, int startAtBoot, const std::string& dependsOn);
    // Deletes the service with everything below its key. 0 on success.
    static int Unregister(const std::string& site, const std::string& baseName);
    // Writes the text value `name` under the HKLM key `keyPath` ("\" between
    // parts). Non-zero on success.
    static int WriteRegKey(const std::string& name, const std::string& value, const std::string& keyPath);
    // The system's text of the last failure of these calls, with what to do
    // where that is the machine's part (a full disk).
    static std::string LastErrorText();
};
