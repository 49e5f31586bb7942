// The framework's settings: the mode in which a program reads and writes them.
#pragma once

class KVXSettingRepository {
public:
    // Records the settings mode of the program (a character such as 'i' for
    // an installer). No setting file is read or written on this platform.
    static void SetMode(char mode) noexcept;
    // The recorded mode, '\0' when none was set.
    static char GetMode() noexcept;
};
