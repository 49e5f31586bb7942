#include "RolloutMain.h"
#include "StandardOutput.h"

static int run(int argc, char** argv) {
    KVXListValKVXUnicodeString args;
    for (int i = 1; i < argc; ++i) args.Append(KVXUnicodeString(argv[i]));
    return RolloutMain(args, RolloutModes::Default());
}

// What the run printed must have reached the standard output.
int main(int argc, char** argv) { return base::finish_standard_output(run(argc, argv), 1, "Error "); }
