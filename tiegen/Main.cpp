#include <iostream>
#include <string>
#include <vector>

#include "TieGenerator.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const int status = tiegen::RunTieGenerator(args, ".", std::cout, std::cerr);
    std::cout.flush();
    return status;
}
