// The classifier daemon: moves the new versions of the incoming archives into
// the archives of their elements in the storage tree, in groups of at most
// CL_GROUP_MAX versions, each group under the log "classifier" (type 1).
//
// A failure once a group has changed the tables stops the process without
// letting anything more reach the disk (daemon_fail_stop): the next start
// either has the group's synced log and completes it (cl_recovery), or has
// neither its log nor its table changes and classifies the archive again.
// An incoming archive that cannot be read is renamed with a leading "." (the
// incoming scan passes such names), reported, and left for the administrator.
#pragma once

#include <cstdint>

inline constexpr int CL_GROUP_MAX = 10;
inline constexpr int CL_RECORD_SIZE = 140;
inline constexpr int CL_LOG_TYPE = 1;
inline constexpr int CL_COPY_BUFFER = 65536;

// One version of a group as the classifier log keeps it.
struct cl_record {
    int32_t size = 0;
    int32_t stored = 0;
    uint32_t time = 0;
    int32_t binary = 0;
    char content_id[21] = {};
    char elem_id[21] = {};
    char incoming[10] = {};    // name of the incoming archive
    int32_t in_offset = 0;     // data offset in the incoming archive
    int32_t target_new = 0;    // the target archive is made by this group
    int32_t target_offset = 0; // data offset the version gets in the target
    char target_dir[7] = {};
    char target_name[9] = {};
    int32_t overflow = 0;      // this version made the element's archive overflow
    char new_elem_id[21] = {}; // identifier given to the full archive
    char overflow_dir[7] = {};
    char overflow_name[9] = {};
};
void cl_record_encode(const cl_record& r, uint8_t out[CL_RECORD_SIZE]);
// False when a field read back is not sound (lengths, offsets, names).
bool cl_record_decode(const uint8_t in[CL_RECORD_SIZE], cl_record& r);

int cl_init(const char* files_dir);
void cl_fini();
int cl_begin();
void cl_end();
// Waits, checking every tick, until the incoming directory holds no archive.
int cl_done_wait();
int cl_recovery();

// One round without the idle rule (the data lock held, or single-task use):
// classifies the oldest incoming archive whole. 1 when one was handled, 0
// when there is none, -1 on a failure.
int cl_classify_oldest();
