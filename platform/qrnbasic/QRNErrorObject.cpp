/*
 * Builds an error from optional messages, keeps one current error per thread and shows it on a
 * display shared by the process. The setters return the object, so calls can be chained up to
 * Raise, which stores a copy and returns the result for the caller to pass up. QRNDisplayResult
 * ends that path: it must run on the thread that raised the error, since another thread has its
 * own current error.
 */
#include "QRNErrorObject.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "Catalogue.h"

namespace {

thread_local std::optional<QRNError> current_error;

std::mutex display_lock;
std::unique_ptr<QRNDisplay>& display_slot() {
    static std::unique_ptr<QRNDisplay> d;
    return d;
}

void add_line(std::string& out, const char* label, const QRNError::Message& m) {
    out += label;
    out += " [" + m.catalogue + "-" + m.key + "] ";
    out += m.Text();
    if (out.empty() || out.back() != '\n') out += '\n';
}

}  // namespace

std::string QRNError::Message::Text() const { return catalogue_format(catalogue, key, params); }

QRNError& QRNError::SetRequest(std::string catalogue, std::string key, std::vector<std::string> params) {
    request_ = Message{std::move(catalogue), std::move(key), std::move(params)};
    return *this;
}

QRNError& QRNError::SetDiagnostic(std::string catalogue, std::string key, std::vector<std::string> params) {
    diagnostic_ = Message{std::move(catalogue), std::move(key), std::move(params)};
    return *this;
}

QRNError& QRNError::SetAdvice(std::string catalogue, std::string key, std::vector<std::string> params) {
    advice_ = Message{std::move(catalogue), std::move(key), std::move(params)};
    return *this;
}

QRNError& QRNError::SetAdviceText(std::string text) {
    adviceText_ = std::move(text);
    return *this;
}

std::string QRNError::Format() const {
    std::string out;
    if (request_) add_line(out, "Request:", *request_);
    if (diagnostic_) add_line(out, "Error:", *diagnostic_);
    if (advice_) add_line(out, "Advice:", *advice_);
    if (adviceText_) {
        out += *adviceText_;
        if (out.empty() || out.back() != '\n') out += '\n';
    }
    // An error with no message shows its result in hexadecimal: QRN_E_FAIL gives "Error: failure
    // 0x80004005".
    if (out.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Error: failure 0x%08X\n", static_cast<unsigned>(result_));
        out = buf;
    }
    return out;
}

int QRNError::Raise() const {
    current_error = *this;
    return result_;
}

const QRNError* QRNError::Current() { return current_error ? &*current_error : nullptr; }

void QRNError::Clear() { current_error.reset(); }

QRNDisplay* QRNGetGlobalDisplay() {
    // The lock covers only fetching the pointer. Setting another display destroys the old one, so
    // it must not happen while a caller still uses the pointer.
    std::lock_guard g(display_lock);
    return display_slot().get();
}

void QRNSetGlobalDisplay(std::unique_ptr<QRNDisplay> display) {
    std::lock_guard g(display_lock);
    display_slot() = std::move(display);
}

int QRNDisplayResult(int result) {
    if (result < 0) {
        QRNDisplay* d = QRNGetGlobalDisplay();
        const QRNError* e = QRNError::Current();
        const QRNError fallback(result);
        if (d) d->ShowError(e ? *e : fallback);
    }
    // Runs for successful results too, so an error raised earlier and then handled is not shown
    // with a later failure.
    QRNError::Clear();
    return result;
}
