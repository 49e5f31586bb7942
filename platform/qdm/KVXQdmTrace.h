// Trace channels of the model's tools.
//
// A channel is declared once, usually as a static object before main:
//     static KVXQdmTrace DOMAINDUMPER("DOMAINDUMPER", "DOMAINDUMPER", "STDOUT", 1024, 0);
// (its name, its title, its output, the size of its line buffer and its
// mode). It writes only when KVX_QDM_TRACE lists its name (comma-separated,
// exact case), so a run without that setting prints nothing. Outputs are
// "STDOUT" and "STDERR"; a channel with any other output stays silent. A
// line is written when it ends ("\n") or fills the buffer. Mode 0 writes
// the lines as they are (the only mode).
//
// A step is one function's stretch of the trace:
//     KVXQdmTraceStep step(DOMAINDUMPER, "DumpHost");
//     step << "number of host found : [" << n << "]" << KVXQdmTrace::endl;
//     ...
//     step << KVXQdmTrace::returns << rc << KVXQdmTrace::endl;
// It writes "> DumpHost" when it opens; every line written through it
// starts with "DumpHost : "; lines are indented by two blanks per step
// open on the channel.
#pragma once

#include <string>
#include <string_view>

class KVXQdmTrace {
public:
    // The text a step ends with, before its result, and the end of a line.
    static constexpr std::string_view returns = "returns ";
    static constexpr std::string_view endl = "\n";

    KVXQdmTrace(std::string_view name, std::string_view title, std::string_view output, int size, int mode);
    ~KVXQdmTrace();
    KVXQdmTrace(const KVXQdmTrace&) = delete;
    KVXQdmTrace& operator=(const KVXQdmTrace&) = delete;

    const std::string& GetName() const noexcept { return name_; }
    const std::string& GetTitle() const noexcept { return title_; }
    const std::string& GetOutput() const noexcept { return output_; }
    int GetSize() const noexcept { return size_; }
    int GetMode() const noexcept { return mode_; }
    // Whether KVX_QDM_TRACE lists this channel (read at every call).
    bool IsActive() const;

    KVXQdmTrace& operator<<(std::string_view text);
    KVXQdmTrace& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
    KVXQdmTrace& operator<<(const std::string& text) { return *this << std::string_view(text); }
    KVXQdmTrace& operator<<(long long value) { return *this << std::string_view(std::to_string(value)); }
    KVXQdmTrace& operator<<(int value) { return *this << static_cast<long long>(value); }
    // Writes out what the line buffer holds.
    void Flush();

private:
    friend class KVXQdmTraceStep;
    // Text of a step: the indentation and the step's name at a line start.
    void Write(std::string_view text, std::string_view step);
    void Emit(std::string_view bytes);

    std::string name_, title_, output_;
    int size_;
    int mode_;
    std::string line_;
    bool line_start_ = true;
    int depth_ = 0;
};

class KVXQdmTraceStep {
public:
    KVXQdmTraceStep(KVXQdmTrace& trace, std::string_view name);
    ~KVXQdmTraceStep();
    KVXQdmTraceStep(const KVXQdmTraceStep&) = delete;
    KVXQdmTraceStep& operator=(const KVXQdmTraceStep&) = delete;

    KVXQdmTraceStep& operator<<(std::string_view text);
    KVXQdmTraceStep& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
    KVXQdmTraceStep& operator<<(const std::string& text) { return *this << std::string_view(text); }
    KVXQdmTraceStep& operator<<(long long value) { return *this << std::string_view(std::to_string(value)); }
    KVXQdmTraceStep& operator<<(int value) { return *this << static_cast<long long>(value); }

private:
    KVXQdmTrace& trace_;
    std::string name_;
};
