// Services the file server's start-up, main loop and stop call, whose real
// implementations are not in the server yet. Each one here succeeds and does
// nothing (except where its comment says otherwise). The module that brings
// the real function deletes its stand-in from QRNFSStandIns.cpp, and its
// declaration from this header, in the same change.
//
//   stand-in                                 real owner
#pragma once

#include <cstdint>

// The real directory tree, incoming directory and deleted list.
#include "QRNFSDDeleted.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDIncoming.h"
// The real tables, archive names, server operations, transactions and -format.
#include "QRNFSDArchiveName.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSFormat.h"
#include "QRNFSServer.h"
#include "QRNFSTransaction.h"

struct log_desc;
struct task_record;

// The real daemons.
#include "QRNFSClassifier.h"
#include "QRNFSCleaner.h"
#include "QRNFSWriter.h"

// The real store layout check and maintenance modes.
#include "QRNFSRepair.h"
#include "QRNFSUpgrade.h"
