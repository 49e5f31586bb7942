// Entry of the program QRNFileServer.
#include "QRNFSMain.h"

#include <sys/stat.h>

int main(int argc, char** argv) {
    // The store is the server's own: folders it creates are 0750 and files 0640
    // at most, whatever mode a module asks for.
    ::umask(027);
    return fs_main(argc, argv);
}
