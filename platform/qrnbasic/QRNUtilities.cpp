/*
 * Turns free text into a single line and provides the terminal as the global display; messages go
 * through stdio while errors are written straight to descriptor 2.
 */
#include "QRNUtilities.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "QRNErrorObject.h"

namespace QRNUtilities {

std::string FormatFreeTextForProgram(std::string_view text, std::string_view separator) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // The separator is tried before single characters, so one that contains a line end still
        // gives one blank; with ";;" the text "a;;b" becomes "a b".
        if (!separator.empty() && text.compare(i, separator.size(), separator) == 0) {
            out.push_back(' ');
            i += separator.size();
        } else {
            const char c = text[i++];
            out.push_back(c == '\r' || c == '\n' ? ' ' : c);
        }
    }
    return out;
}

namespace {

void write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // write may take only part of the text, so the loop goes on with the rest; an error or
        // zero ends it without a report.
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

class TerminalDisplay : public QRNDisplay {
public:
    void ShowMessage(std::string_view text) override {
        std::string line(text);
        if (line.empty() || line.back() != '\n') line += '\n';
        // Through stdout, whose error flag tells the program's end of a
        // write that failed; flushed, so it stays in order with the errors.
        (void)!std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    void ShowError(const QRNError& error) override { write_whole(2, error.Format()); }
};

}  // namespace

void MakeAndSetAsGlobalDisplayToTerm() { QRNSetGlobalDisplay(std::make_unique<TerminalDisplay>()); }

}  // namespace QRNUtilities
