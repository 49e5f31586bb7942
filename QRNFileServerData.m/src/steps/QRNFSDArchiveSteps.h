// The archive walks that follow each record's stored length as it stands,
// one record at a time: the data layer's own (its tests and its fuzz target
// use them too). They trust whatever the record they land on says, so every
// other module reads an archive through the verified walk, arch_walk.
#pragma once

#include "QRNFSDVersionArchive.h"

// Walks. found 1 leaves the archive at the version's data offset; found 0
// leaves it where it was. Without include_deleted, deleted versions are passed.
int arch_first(arch_desc* desc, int include_deleted, int* found, int* deleted);
int arch_next(arch_desc* desc, int include_deleted, int* found, int* deleted);
int arch_last(arch_desc* desc, int include_deleted, int* found, int* deleted);
int arch_prev(arch_desc* desc, int include_deleted, int* found, int* deleted);
