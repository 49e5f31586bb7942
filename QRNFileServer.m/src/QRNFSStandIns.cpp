// Stand-ins for services not in the server yet; see QRNFSStandIns.h.
#include "QRNFSStandIns.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "QRNFCSServer.h"
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDIncoming.h"
#include "QRNFSOperations.h"
#include "QRNFSProtocol.h"
#include "QRNFSTask.h"

#include "QRNFSError.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

