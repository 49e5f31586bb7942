// QRNTransferMngr: the multi-site transfer manager.
#include "QRNGlobalObjectCleaner.h"
#include "QRNTMMain.h"

int main(int argc, char** argv) {
    QRNGlobalObjectCleaner cleaner;
    return qrntm::transfer_manager_main(argc, argv);
}
