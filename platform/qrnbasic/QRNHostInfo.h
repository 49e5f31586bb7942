// What a program of the product reports about the machine it runs on: the
// host name and the operating system's type, name, version and processor.
#pragma once

#include <string>

class QRNHostInfo {
public:
    // Reads the host name and the system's description once.
    QRNHostInfo();

    // The host name as the system gives it (gethostname), or "unknown".
    const std::string& GetHostName() const noexcept { return host_; }
    // The family of the operating system: "UNIX" on every system this runs on.
    const char* GetOSType() const noexcept { return "UNIX"; }
    // uname's system name ("Linux"), release and machine ("x86_64").
    const std::string& GetOSName() const noexcept { return os_name_; }
    const std::string& GetOSVersion() const noexcept { return os_version_; }
    const std::string& GetProcessorType() const noexcept { return processor_; }

private:
    std::string host_;
    std::string os_name_;
    std::string os_version_;
    std::string processor_;
};
