// The product's error object and its global display.
//
// A QRNError describes one failure with up to three catalogue messages: the
// request (what was asked), the diagnostic (what went wrong) and the advice
// (what to do), each a catalogue name, a four-digit key and its parameters,
// filled through catalogue_format. Raising an error makes it the calling
// thread's current error and gives its result, which is negative.
//
// The global display shows the outcome of a run: QRNDisplayResult (result)
// shows the current error when the result is negative (a negative result
// without an error object shows the result itself) and forgets it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Results: 0 success, 1 success with nothing done (after help), negative a
// failure.
inline constexpr int QRN_S_OK = 0;
inline constexpr int QRN_S_FALSE = 1;
inline constexpr int QRN_E_FAIL = static_cast<int>(0x80004005u);
inline constexpr int QRN_E_INVALIDARG = static_cast<int>(0x80070057u);

class QRNError {
public:
    struct Message {
        std::string catalogue;
        std::string key;
        std::vector<std::string> params;
        // The text from the catalogue with its parameters.
        std::string Text() const;
    };

    explicit QRNError(int result = QRN_E_FAIL) : result_(result < 0 ? result : QRN_E_FAIL) {}

    QRNError& SetRequest(std::string catalogue, std::string key, std::vector<std::string> params = {});
    QRNError& SetDiagnostic(std::string catalogue, std::string key, std::vector<std::string> params = {});
    QRNError& SetAdvice(std::string catalogue, std::string key, std::vector<std::string> params = {});
    // An advice of plain text (not from a catalogue), such as a usage line.
    QRNError& SetAdviceText(std::string text);

    const std::optional<Message>& Request() const noexcept { return request_; }
    const std::optional<Message>& Diagnostic() const noexcept { return diagnostic_; }
    const std::optional<Message>& Advice() const noexcept { return advice_; }
    const std::optional<std::string>& AdviceText() const noexcept { return adviceText_; }
    int Result() const noexcept { return result_; }

    // The lines the terminal display writes for this error.
    std::string Format() const;

    // Makes a copy of this error the calling thread's current error; its result.
    int Raise() const;
    // The calling thread's current error, if any; Clear forgets it.
    static const QRNError* Current();
    static void Clear();

private:
    int result_;
    std::optional<Message> request_, diagnostic_, advice_;
    std::optional<std::string> adviceText_;
};

// Where messages and errors of a run are shown.
class QRNDisplay {
public:
    virtual ~QRNDisplay() = default;
    virtual void ShowMessage(std::string_view text) = 0;
    virtual void ShowError(const QRNError& error) = 0;
};

// The process's global display (nullptr until one is set).
QRNDisplay* QRNGetGlobalDisplay();
void QRNSetGlobalDisplay(std::unique_ptr<QRNDisplay> display);

// Shows the outcome of a run on the global display (see above) and gives the
// result back.
int QRNDisplayResult(int result);
