// The printers of QRNFileServerAdmin: the headers of the listings and one
// line per administration record, all to a stream (standard output in the
// program, a buffer in the tests).
#pragma once

#include <cstdint>
#include <cstdio>

#include "QRNPProtocol.h"

// Administration operations, as the server numbers them.
enum : int {
    FSA_ABORT = 0,
    FSA_ELEMENTS = 1,
    FSA_LOCK = 2,
    FSA_NULL = 3,
    FSA_RESOURCES = 4,
    FSA_FULL_BACKUP = 5,
    FSA_INCR_BACKUP = 6,
    FSA_STOP = 7,
    FSA_STATE = 8,
    FSA_TASKS = 9,
    FSA_UNLOCK = 10,
    FSA_VERSIONS = 11,
};

// The printers write to this stream (standard output when none was set).
void fsa_set_output(FILE* out);

// The header printed after the open and before the request of operations 1,
// 9 and 11; nothing for the others.
void fsa_print_header(int operation);

// The record printers (the administration slots of ProjectionOps); the
// `user` value is not used. Every printer returns 0.
const ProjectionOps* fsa_printers();

// Task and transaction state names (a number outside the lists prints as the
// number).
const char* fsa_task_state_name(int32_t state);
const char* fsa_transaction_state_name(int32_t state);

// Used part of a storage area in percent: 0 for an empty area (total 0).
// The areas are counted in KiB; the counts are unsigned on the wire's 32
// bits, so that areas above 2 TiB show right.
int fsa_percent_used(uint32_t total, uint32_t free);
