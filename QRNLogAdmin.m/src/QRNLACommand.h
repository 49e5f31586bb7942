// The log administration command on the log file of a stopped store.
#pragma once

// QRNLogAdmin data_dir -create name level | -delete name | -format | -list | -h
// The whole command: 0 on success, 1 on a bad line or a failure (shown with
// err_display); -h prints the usage's action line and gives 0.
int la_main(int argc, char** argv);
