#include "QRNEnvironmentVariable.h"

#include <cstdlib>
#include <utility>

QRNEnvironmentVariable::QRNEnvironmentVariable(std::string name) : name_(std::move(name)) {}

bool QRNEnvironmentVariable::IsEmpty() const {
    const char* v = std::getenv(name_.c_str());
    return !v || !*v;
}

std::string QRNEnvironmentVariable::Read() const {
    const char* v = std::getenv(name_.c_str());
    return v ? std::string(v) : std::string();
}
