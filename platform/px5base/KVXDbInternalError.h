// The error the database layer raises: an outside error of the framework
// that carries the engine's message text (or the layer's own, for what it
// refuses before the engine sees it).
#pragma once

#include <stdexcept>
#include <string>

#include "KVXUnicodeString.h"

class KVXDbInternalError : public std::runtime_error {
public:
    explicit KVXDbInternalError(const std::string& message) : std::runtime_error(message), message_(message) {}
    // The message text, without a trailing line end.
    const KVXUnicodeString& GetMessageText() const noexcept { return message_; }

private:
    KVXUnicodeString message_;
};
