// The archive administration command on one version archive.
#pragma once

// QRNArchiveAdmin archive -add file fields | -format | -get offset file | -list
//     | -remove offset | -restore offset
// The whole command: 0 on success, 1 on a bad line or a failure (shown with
// err_display); -h prints the usage's action line and gives 0.
int aa_main(int argc, char** argv);
