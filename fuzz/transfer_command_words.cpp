// libFuzzer target: the transfer manager's readers of command words. The
// first byte chooses the reader: even, the authorized-command file's word
// splitter; odd, a MSG_CMD line through split_command and the argument
// splitter (next_word) that makes the program's argv.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "QRNTMCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        const qrntm::CommandFileWords words = qrntm::split_command_file(text);
        for (const std::string& w : words.words) {
            if (w.empty() || w.find_first_of(" \t\n\r") != std::string::npos) {
                // Only a quoted word may hold a blank or tab, never a line end.
                if (w.empty() || w[0] != '"' || w.find_first_of("\n") != std::string::npos) std::abort();
            }
        }
        return 0;
    }
    const qrntm::SplitCommand split = qrntm::split_command(text);
    if (!split.ok()) return 0;
    if (split.word.size() != split.upper.size() || split.args.size() >= qrntm::COMMAND_BUFFER) std::abort();
    std::vector<std::string> argv;
    qrntm::split_words(split.args, argv);
    (void)qrntm::normalise_lexically(split.word);
    return 0;
}
