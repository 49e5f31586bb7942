// The entries of the outside part-conversion libraries, as the converter
// front-ends call them.
#pragma once

extern "C" {
// libproew2toviewer_shared.so
int RunProEW2Conversion(int argc, char** argv, char** envp);
// libproe2k1toviewer_shared.so
int RunProE2k1Conversion(int argc, char** argv, char** envp);
}
