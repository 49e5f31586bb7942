// Page memory of the storage engine.
//
// Page memory hands out fixed-size frames from a free list. The frames are cut
// from extensions of 32 frames, themselves cut from larger memory mappings, so every frame of a
// 4096-byte page memory starts on a 4096-byte boundary (what unbuffered file
// access needs). Frames go back to the free list on pmem_free and to the
// system only at pmem_stop.
#pragma once

#include "QRNPFSError.h"

// Empties the free list and the extension list and sets the frame size.
// 0, or -1 for a frame size below 4 bytes.
int pmem_start(int frame_size);
// A frame, or null when no extension could be added.
void* pmem_alloc();
// Gives a frame back to the free list (null is ignored).
void pmem_free(void* frame);
// Releases every extension.
void pmem_stop();
