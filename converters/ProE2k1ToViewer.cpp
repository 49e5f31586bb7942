// Front-end of the release 2001 part converter: the library does all of the
// work; the program ends with the entry's result.
#include "ConvLib.h"

int main(int argc, char** argv, char** envp) { return RunProE2k1Conversion(argc, argv, envp); }
