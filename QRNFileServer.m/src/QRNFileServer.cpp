// Entry of the program QRNFileServer.
#include "QRNFSMain.h"

int main(int argc, char** argv) { return fs_main(argc, argv); }
