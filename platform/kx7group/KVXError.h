// The framework's errors and error contexts.
//
// An error is a C++ exception of the KVXError family: it carries its message
// text and names its class, so a handler can recognise it by class name
// (IsAKindOf) as well as by a typed catch. KVXOutsideError is the base of the
// errors that come from outside the program (a database engine, a file the
// program was given): each outside layer derives its own class from it.
//
// An error context (KVXXHContext) is the scope in which errors are raised and
// handled. KVXRaise throws the error when a context is open on this thread;
// raised outside any context, it is a fatal error of the program
// (KVXFatalError with the error's class and text). A handler that does not
// want an error raises it again unchanged with `throw;`.
//
//     KVXXHContext context;
//     try {
//         cursor.Execute(order, 0);
//     } catch (const KVXDbInternalError& error) {
//         ... error.GetMessageText() ...
//     }
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "KVXBaseUnknown.h"

class KVXError : public std::exception, public KVXBaseUnknown {
    KVXDeclareClass
public:
    explicit KVXError(std::string messageText) : messageText_(std::move(messageText)) {}
    const std::string& GetMessageText() const noexcept { return messageText_; }
    const char* what() const noexcept override { return messageText_.c_str(); }

private:
    std::string messageText_;
};

// An error reported by something outside the program.
class KVXOutsideError : public KVXError {
    KVXDeclareClass
public:
    using KVXError::KVXError;
};

// An error of the program itself (a broken rule of a framework call).
class KVXInternalError : public KVXError {
    KVXDeclareClass
public:
    using KVXError::KVXError;
};

class KVXXHContext {
public:
    KVXXHContext() noexcept;
    ~KVXXHContext();
    KVXXHContext(const KVXXHContext&) = delete;
    KVXXHContext& operator=(const KVXXHContext&) = delete;

    // How many contexts are open on this thread.
    static int Depth() noexcept;
};

// The fatal end of an error raised outside every context.
[[noreturn]] void KVXUnhandledError(const KVXError& error, const char* file, int line);

// Throws the error inside a context; ends the program outside one (naming the
// caller's source file and line).
template <typename E>
[[noreturn]] void KVXRaise(const E& error, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    static_assert(std::is_base_of_v<KVXError, E>, "only framework errors are raised");
    if (KVXXHContext::Depth() == 0) KVXUnhandledError(error, file, line);
    throw error;
}
