// Command-line pieces shared by the file server's administration programs:
// bounded number parsing and the usage message of a catalogue.
//
// The parsers record nothing: a caller reports a refused value with its own
// message.
#pragma once

#include <cstdint>

// A whole decimal number, or a hexadecimal one after "0x" or "0X", that fits
// 32 bits unsigned: no sign, no blanks, nothing after the digits. 0 with the
// value, -1 (and *out unchanged) otherwise.
int cmd_parse_u32(const char* text, uint32_t* out);

// The digits at the start of a text in `base` (10 or 16; no sign, no blanks,
// no "0x": the caller strips it), read up to the first character that is no
// digit, as the older tools read their numbers; what follows is ignored. At
// least one digit is needed and the value must fit 32 bits unsigned. 0 with
// the value, -1 (and *out unchanged) otherwise.
int cmd_parse_leading_u32(const char* text, int base, uint32_t* out);

// A whole decimal number 1-65535 (a TCP port). 0 with the value, -1 otherwise.
int cmd_parse_port(const char* text, int* out);

// Records the usage message `key` of `catalogue`, whose parts follow the
// catalogue convention: key + "C" the cause, key the text (with `detail` as
// its parameter, when given), key + "A" the action (with the program name as
// its parameter). A bad line (severity ERR_ERROR or above) records all three;
// help (ERR_INFORMATION) records the action alone. The record is closed with
// err_msg_record (source, line, severity); the caller shows it (err_display).
void cmd_usage(const char* catalogue, const char* key, const char* program, int severity, const char* source,
               int line, const char* detail = nullptr);
