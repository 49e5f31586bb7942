/*
 * Sends trace text to standard output or standard error for the channels that the environment
 * names. Channels and steps both go through Write, which prefixes line starts and buffers until a
 * line ends or the buffer fills. Steps change their channel's depth and line state, so they must
 * end before it does.
 */
#include "KVXQdmTrace.h"

#include <cstdio>
#include <cstdlib>

KVXQdmTrace::KVXQdmTrace(std::string_view name, std::string_view title, std::string_view output, int size, int mode)
    : name_(name), title_(title), output_(output), size_(size > 0 ? size : 1024), mode_(mode) {}

KVXQdmTrace::~KVXQdmTrace() { Flush(); }

bool KVXQdmTrace::IsActive() const {
    const char* list = std::getenv("KVX_QDM_TRACE");
    if (!list || (output_ != "STDOUT" && output_ != "STDERR")) return false;
    std::string_view rest = list;
    while (true) {
        const std::size_t comma = rest.find(',');
        // Whole entries are compared: "AB,C" matches C but not A.
        if (rest.substr(0, comma) == name_) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

void KVXQdmTrace::Emit(std::string_view bytes) {
    std::FILE* out = output_ == "STDERR" ? stderr : stdout;
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
}

void KVXQdmTrace::Flush() {
    if (line_.empty()) return;
    Emit(line_);
    line_.clear();
}

void KVXQdmTrace::Write(std::string_view text, std::string_view step) {
    if (!IsActive()) return;
    while (!text.empty()) {
        if (line_start_) {
            line_.append(static_cast<std::size_t>(depth_) * 2, ' ');
            if (!step.empty()) {
                line_ += step;
                line_ += " : ";
            }
            line_start_ = false;
        }
        const std::size_t nl = text.find('\n');
        // A piece runs through its newline, so "a\nb" is handled as "a\n" and then "b", each with
        // its own prefix.
        const std::string_view piece = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        line_ += piece;
        text.remove_prefix(piece.size());
        if (!piece.empty() && piece.back() == '\n') {
            line_start_ = true;
            Flush();
        } else if (line_.size() >= static_cast<std::size_t>(size_)) {
            // The size is a threshold, not a cap, since the piece was added whole. line_start_
            // stays false, so the rest of the line gets no second prefix.
            Flush();
        }
    }
}

KVXQdmTrace& KVXQdmTrace::operator<<(std::string_view text) {
    Write(text, {});
    return *this;
}

KVXQdmTraceStep::KVXQdmTraceStep(KVXQdmTrace& trace, std::string_view name) : trace_(trace), name_(name) {
    // Ends a half-written line first; the heading then takes the outer depth, as the depth grows
    // only afterwards.
    if (!trace_.line_start_) trace_.Write("\n", {});
    trace_.Write("> " + name_ + "\n", {});
    ++trace_.depth_;
}

KVXQdmTraceStep::~KVXQdmTraceStep() {
    --trace_.depth_;
    if (!trace_.line_start_) trace_.Write("\n", {});
}

KVXQdmTraceStep& KVXQdmTraceStep::operator<<(std::string_view text) {
    trace_.Write(text, name_);
    return *this;
}
