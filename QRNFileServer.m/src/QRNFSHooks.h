// Extension points of the file server. Each does nothing and reports success
// (0); a caller treats a negative result as a failure of its own step.
#pragma once

struct ver_record;

// The whole of -backup_reset; also called by -format and -repair once they
// have created the tables.
int fs_hook_backup_reset();
// Serving mode, before the store layout check.
int fs_hook_before_upgrade();
// Service start-up, once the tables are open; and at stop, before they close.
int fs_hook_start();
int fs_hook_stop();
// A version entered or left the version table.
int fs_hook_version_added(const ver_record* version);
int fs_hook_version_removed(const ver_record* version);
// The writer finished a flush.
int fs_hook_after_flush();
// During an administrative save, and after it.
int fs_hook_save();
int fs_hook_save_end();
