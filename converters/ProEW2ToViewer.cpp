// Front-end of the Wildfire 2 part converter: the library does all of the
// work; the program ends with 0 whatever the entry returns.
#include "ConvLib.h"

int main(int argc, char** argv, char** envp) {
    RunProEW2Conversion(argc, argv, envp);
    return 0;
}
