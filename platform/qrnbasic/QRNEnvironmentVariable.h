// One environment variable of the process, as the product's base library
// reads it.
#pragma once

#include <cstdint>
#include <string>

class QRNEnvironmentVariable {
public:
    explicit QRNEnvironmentVariable(std::string name);
    // true when the variable is unset or set to an empty text.
    bool IsEmpty() const;
    // Its value (empty when unset).
    std::string Read() const;
    // Its value as a whole decimal number (digits only) from low to high into
    // *value; unset or empty gives `fallback`. False, *value untouched, when
    // the value is no such number: the caller names the variable and its
    // range, since a setting taken wrong would leave the program running on
    // another value than the one meant.
    bool ReadNumber(int64_t low, int64_t high, int64_t fallback, int64_t* value) const;
    const std::string& Name() const noexcept { return name_; }

private:
    std::string name_;
};
