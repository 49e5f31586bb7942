#include "RolloutMain.h"

int main(int argc, char** argv) {
    KVXListValKVXUnicodeString args;
    for (int i = 1; i < argc; ++i) args.Append(KVXUnicodeString(argv[i]));
    return RolloutMain(args, RolloutModes::Default());
}
