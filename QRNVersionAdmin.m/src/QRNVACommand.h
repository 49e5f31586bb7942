// The version administration command on the version table of a stopped store.
#pragma once

// QRNVersionAdmin data_dir -add id fields | -format | -print [id] | -remove id
// The whole command: 0 on success, 1 on a bad line or a failure (shown with
// err_display); -h prints the usage's action line and gives 0.
int va_main(int argc, char** argv);
