// One environment variable of the process, as the product's base library
// reads it.
#pragma once

#include <string>

class QRNEnvironmentVariable {
public:
    explicit QRNEnvironmentVariable(std::string name);
    // true when the variable is unset or set to an empty text.
    bool IsEmpty() const;
    // Its value (empty when unset).
    std::string Read() const;
    const std::string& Name() const noexcept { return name_; }

private:
    std::string name_;
};
