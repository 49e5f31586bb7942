#include "QRNPFSStoreLock.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "QRNPFSFileIo.h"
#include "qrnbasic.h"

StoreLock::StoreLock(const std::string& log_path) {
    fd_ = ::open(log_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
        if (errno == ENOENT) {
            ok_ = true;  // no log file: nothing serves this store
            return;
        }
        sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, log_path.c_str());
        return;
    }
    if (pfs_io::lock_exclusive(fd_) != 0) {
        // Another process serves or works on the store: the user's situation,
        // told with what to do, not an internal fault.
        err_msg("QRNPFS", ERR_PART_CONTEXT, "STORE_IN_USE", log_path.c_str(), nullptr);
        err_msg("QRNPFS", ERR_PART_ERROR, "STORE_IN_USE", nullptr);
        err_msg("QRNPFS", ERR_PART_ADVICE, "STORE_IN_USE", nullptr);
        err_msg_record(__FILE__, __LINE__, ERR_ERROR);
        return;
    }
    ok_ = true;
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
}
