// The element administration command on the element table of a stopped store.
#pragma once

// QRNElementAdmin data_dir -add id -dir d -name n | -format | -print [id] | -remove id
// The whole command: 0 on success, 1 on a bad line or a failure (shown with
// err_display); -h prints the usage's action line and gives 0.
int ea_main(int argc, char** argv);
