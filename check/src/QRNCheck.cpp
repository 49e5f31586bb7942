// QRNCheck: compares a workspace image with what the SCM lists for it.
#include "StandardOutput.h"
#include "Workspace.h"

#include <cstdio>
#include <new>

int main(int argc, char** argv) {
    try {
        // A report cut short is an error line of its own.
        return base::finish_standard_output(qrncheck::CheckMain(argc, argv), 5, "#ERR# ");
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs("#ERR# Not enough memory to continue\n", stderr);
        return 10;
    }
}
