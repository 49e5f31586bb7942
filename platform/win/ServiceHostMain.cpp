// servicehost NAME [ARG...]: runs one installed service in the foreground
// until it ends; the exit code is the service's.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "Service.h"
#include "StandardOutput.h"
#include "Utf.h"

namespace {

void print_usage(std::ostream& out) {
    out << "usage: servicehost NAME [ARG...]\n"
           "       servicehost -h | --help\n"
           "Runs the installed service NAME (the key SYSTEM\\CurrentControlSet\\Services\\NAME of the\n"
           "registry in REGISTRY_DIR, default $XDG_CONFIG_HOME/registry, else ~/.config/registry)\n"
           "in the foreground until it ends, and hands it the ARGs. SIGTERM or SIGINT stops it.\n"
           "The exit code is the service's; 2 for a bad command line, 1 when this help cannot be written.\n";
    out.flush();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
    if (first == "-h" || first == "--help") {
        print_usage(std::cout);
        // Help that did not reach its reader is no success.
        return base::finish_standard_output(0, 1, "servicehost: ");
    }
    if (first.empty()) {
        std::cerr << "servicehost: no service name given\n";
        print_usage(std::cerr);
        return 2;
    }
    // A first word that begins with "-" is taken for an option (the suite
    // names no service so), one this program does not have.
    if (first.front() == '-') {
        std::cerr << "servicehost: unknown option " << first << "\n";
        print_usage(std::cerr);
        return 2;
    }
    std::vector<std::u16string> args;
    for (int i = 2; i < argc; ++i) args.push_back(base::utf8_to_utf16(argv[i]));
    return win::RunServiceHost(base::utf8_to_utf16(argv[1]), args);
}
