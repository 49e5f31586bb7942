// QRNCheck: compares a workspace image with what the SCM lists for it.
#include "Workspace.h"

#include <cstdio>
#include <new>

int main(int argc, char** argv) {
    try {
        const int code = qrncheck::CheckMain(argc, argv);
        std::fflush(stdout);
        return code;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs("#ERR# Not enough memory to continue\n", stderr);
        return 10;
    }
}
