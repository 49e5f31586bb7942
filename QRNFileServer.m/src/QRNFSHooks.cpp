/*
 * Gives every hook an empty body returning 0, so start-up and stop pass straight through and
 * -backup_reset succeeds without opening the store.
 */
#include "QRNFSHooks.h"

int fs_hook_backup_reset() { return 0; }
int fs_hook_before_upgrade() { return 0; }
int fs_hook_start() { return 0; }
int fs_hook_stop() { return 0; }
int fs_hook_version_added(const ver_record*) { return 0; }
int fs_hook_version_removed(const ver_record*) { return 0; }
int fs_hook_after_flush() { return 0; }
int fs_hook_save() { return 0; }
int fs_hook_save_end() { return 0; }
