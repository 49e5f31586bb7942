/*
 * Fills its texts once, in the constructor, so the getters only return references; where a system
 * call fails, "unknown" stands in and nothing is thrown.
 */
#include "QRNHostInfo.h"

#include <climits>
#include <sys/utsname.h>
#include <unistd.h>

QRNHostInfo::QRNHostInfo() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
        host_ = name;
    else
        host_ = "unknown";
    struct utsname u {};
    if (::uname(&u) == 0) {
        os_name_ = u.sysname;
        os_version_ = u.release;
        processor_ = u.machine;
    } else {
        os_name_ = os_version_ = processor_ = "unknown";
    }
}
