/*
 * Runs the generator in the current folder and passes its status through finish_standard_output
 * for the exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "StandardOutput.h"
#include "TieGenerator.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const int status = tiegen::RunTieGenerator(args, ".", std::cout, std::cerr);
    return base::finish_standard_output(status, 1);
}
