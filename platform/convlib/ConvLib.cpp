// Stand-in for the outside part-conversion libraries. The conversions are not
// ours: each call records what it was handed and ends with a code the tests
// choose (see docs/converters.md):
//   CONVLIB_DUMP  file the record is appended to ("-" = standard output; unset: none)
//   CONVLIB_EXIT  the entry's result (a decimal, negative allowed; default 2)
// Built once per library with CONVLIB_IDENTITY (the library's name) and
// CONVLIB_ENTRY (the entry it exports).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ConvLib.h"

namespace {

// Bytes outside "!" to "~", and the backslash, as \xHH.
void AppendExact(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < '!' || c > '~' || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

bool IsSecretName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* word : {"PASSWORD", "PASSWD", "SECRET", "TOKEN"})
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

void WriteAll(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Record(const char* entry, int argc, char** argv, char** envp) {
    const char* dump = std::getenv("CONVLIB_DUMP");
    if (!dump || !*dump) return;
    std::string r = "library " CONVLIB_IDENTITY "\nentry ";
    r += entry;
    r += "\nargc " + std::to_string(argc) + "\n";
    for (int i = 0; argv && i < argc && argv[i]; ++i) {
        r += "argv[" + std::to_string(i) + "] ";
        AppendExact(r, argv[i]);
        r += "\n";
    }
    for (int i = 0; envp && envp[i]; ++i) {
        r += "envp[" + std::to_string(i) + "] ";
        const std::string_view e = envp[i];
        const std::size_t eq = e.find('=');
        if (eq != std::string_view::npos && IsSecretName(e.substr(0, eq))) {
            AppendExact(r, e.substr(0, eq + 1));
            r += "****";
        } else {
            AppendExact(r, e);
        }
        r += "\n";
    }
    r += "end\n";
    if (std::string_view(dump) == "-") {
        std::fflush(stdout);
        WriteAll(STDOUT_FILENO, r);
        return;
    }
    const int fd = ::open(dump, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open %s\n", entry, dump);
        return;
    }
    WriteAll(fd, r);
    ::close(fd);
}

int Result() {
    const char* v = std::getenv("CONVLIB_EXIT");
    if (!v || !*v) return 2;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < -2147483647L - 1 || n > 2147483647L) return 2;
    return static_cast<int>(n);
}

int Run(const char* entry, int argc, char** argv, char** envp) {
    Record(entry, argc, argv, envp);
    std::fprintf(stderr, "%s: stand-in conversion library, nothing converted\n", entry);
    return Result();
}

}  // namespace

#define CONVLIB_STR2(x) #x
#define CONVLIB_STR(x) CONVLIB_STR2(x)

extern "C" __attribute__((visibility("default"))) int CONVLIB_ENTRY(int argc, char** argv, char** envp) {
    return Run(CONVLIB_STR(CONVLIB_ENTRY), argc, argv, envp);
}
