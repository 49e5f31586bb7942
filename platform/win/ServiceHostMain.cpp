// servicehost NAME [ARG...]: runs one installed service in the foreground
// until it ends; the exit code is the service's.
#include <iostream>
#include <string>
#include <vector>

#include "Service.h"
#include "Utf.h"

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]).empty()) {
        std::cerr << "usage: servicehost NAME [ARG...]" << std::endl;
        return 2;
    }
    std::vector<std::u16string> args;
    for (int i = 2; i < argc; ++i) args.push_back(base::utf8_to_utf16(argv[i]));
    return win::RunServiceHost(base::utf8_to_utf16(argv[1]), args);
}
