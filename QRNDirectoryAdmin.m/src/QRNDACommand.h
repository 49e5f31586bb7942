// The directory administration command on the storage directory tree of a
// stopped store.
#pragma once

// QRNDirectoryAdmin [-data] data_dir -files files_dir
//     -add [dir] | -check | -format | -list | -remove dir | -repair
// The whole command: 0 on success, 1 on a bad line or a failure (shown with
// err_display); -h prints the usage's action line and gives 0.
int da_main(int argc, char** argv);
