/*
 * Turns the answers to an administration operation into text, one callback for each kind of
 * answer. The caller prints the heading with fsa_print_header, then hands the table from
 * fsa_printers to proto_admin, whose answers arrive as calls on these printers. They and the
 * headings write to one shared stream, so a change of output must come before the heading.
 */
#include "QRNFSAPrint.h"

#include <ctime>
#include <string>

namespace {

// Null stands for the standard output, looked up at each write.
FILE* g_out = nullptr;

FILE* out() { return g_out ? g_out : stdout; }

void rule(int width) { std::fprintf(out(), "%s\n", std::string(size_t(width), '-').c_str()); }

// Stopping hides Running but not a lock: a server both stopping and locked gets two lines.
int print_state(void*, int stopping, int locked) {
    if (stopping) {
        std::fputs("Stopping\n", out());
        if (locked) std::fputs("Locked\n", out());
    } else {
        std::fputs(locked ? "Locked\n" : "Running\n", out());
    }
    return 0;
}

int print_element(void*, const char* element, const char* directory, const char* archive) {
    std::fprintf(out(), "\"%s\" \"%s\" \"%s\"\n", element, directory, archive);
    return 0;
}

int print_resource(void*, int32_t shm_total, int32_t shm_free, int32_t tables_total, int32_t tables_free,
                   int32_t versions_total, int32_t versions_free) {
    // The counts arrive signed but are shown as unsigned, so a total of -1 prints as 4294967295.
    auto line = [](const char* format, int32_t total, int32_t free) {
        const auto t = static_cast<uint32_t>(total);
        const auto f = static_cast<uint32_t>(free);
        std::fprintf(out(), format, t, f, fsa_percent_used(t, f));
    };
    std::fputs("Resource\t\tTotal (ko)\t Free\tUsed\n", out());
    rule(52);
    // A zero total leaves this row out; the two storage rows are printed even then.
    if (static_cast<uint32_t>(shm_total) > 0) line("Shared memory\t\t%10u %10u   %3d%%\n", shm_total, shm_free);
    line("Tables storage area\t%10u %10u   %3d%%\n", tables_total, tables_free);
    line("Versions storage area\t%10u %10u   %3d%%\n", versions_total, versions_free);
    return 0;
}

int print_task(void*, int32_t task_id, int32_t task_state, int32_t trans_state, uint32_t time, const char* host,
               const char* system, const char* user_name, int32_t pid) {
    // The precisions cut long names so that columns stay aligned; the widths must match the
    // FSA_TASKS heading, 48 characters and 7 spaces making its rule of 55.
    std::fprintf(out(), "%5d %-7.7s %-8.8s %4d %-8.8s %-5.5s %-5.5s %6d\n", task_id, fsa_task_state_name(task_state),
                 fsa_transaction_state_name(trans_state), static_cast<int>(time), host, system, user_name, pid);
    return 0;
}

int print_version(void*, const char* content, const char* directory, const char* archive, int binary, int is_new,
                  int32_t offset, int32_t size, int32_t compressed, uint32_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    // Stays empty if the time cannot be converted, and the row is still printed.
    char when[80] = "";
    if (::localtime_r(&t, &tm))
        std::snprintf(when, sizeof when, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::fprintf(out(), "\"%s\" \"%s\" \"%s\" %s 0x%08x %10d %10d %s\n", content, is_new ? "   new" : directory,
                 archive, binary ? "BIN " : "TEXT", static_cast<uint32_t>(offset), size, compressed, when);
    return 0;
}

const ProjectionOps kPrinters = [] {
    ProjectionOps ops{};
    ops.state = print_state;
    ops.element_record = print_element;
    ops.resource = print_resource;
    ops.task_record = print_task;
    ops.version_record = print_version;
    return ops;
}();

}  // namespace

// Null goes back to the standard output. The stream stays the caller's: nothing here closes it.
void fsa_set_output(FILE* stream) { g_out = stream; }

void fsa_print_header(int operation) {
    switch (operation) {
    case FSA_ELEMENTS:
        std::fprintf(out(), "%-22.22s %-8.8s %-10.10s\n", "ELEMENT_ID", "DIR", "NAME");
        rule(42);
        break;
    case FSA_TASKS:
        std::fprintf(out(), "%5s %-7.7s %-8.8s %4s %-8.8s %-5.5s %-5.5s %6s\n", "ID", "STATE", "TRANS", "TIME", "HOST",
                     "OS", "USER", "PID");
        rule(55);
        break;
    case FSA_VERSIONS:
        std::fprintf(out(), "%-22.22s %-8.8s %-10.10s %-4.4s %10s %10s %10s %s\n", "CONTENT_ID", "DIR", "NAME", "BIN",
                     "OFFSET", "SIZE", "SZ_COMP", "TIME");
        rule(100);
        break;
    // Other operations get no heading here; print_resource writes its own.
    default: break;
    }
}

const ProjectionOps* fsa_printers() { return &kPrinters; }

const char* fsa_task_state_name(int32_t state) {
    // The order is the numbering: 0 gives ACTIVE, 12 ZOMBIE, and 13 is shown as its number.
    static const char* const names[] = {"ACTIVE", "ADMIN", "CONTEXT", "DELETE", "ERROR", "GET",   "IDLE",
                                        "INIT",   "PROTO", "PUT",     "STAT",   "TRANS", "ZOMBIE"};
    if (state >= 0 && state < int32_t(std::size(names))) return names[state];
    // Overwritten by this thread's next unknown state. The transaction names have their own
    // buffer, so print_task can use both in one call.
    thread_local char number[16];
    std::snprintf(number, sizeof number, "%d", state);
    return number;
}

const char* fsa_transaction_state_name(int32_t state) {
    static const char* const names[] = {"NONE", "START", "COMMIT1", "COMMIT2", "ROLLBACK"};
    if (state >= 0 && state < int32_t(std::size(names))) return names[state];
    thread_local char number[16];
    std::snprintf(number, sizeof number, "%d", state);
    return number;
}

int fsa_percent_used(uint32_t total, uint32_t free) {
    if (total == 0) return 0;
    // Signed 64-bit arithmetic keeps the product from overflowing and lets free exceed total: 100
    // and 150 give -50. The division drops the fraction, so 3 and 1 give 66.
    const int64_t used = int64_t(total) - int64_t(free);
    return static_cast<int>(used * 100 / int64_t(total));
}
