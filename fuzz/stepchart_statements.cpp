// The sequence statement reader on a server's answer: the text is split
// into fields as the client splits it, read, and what is accepted is
// written back and must read back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "BaseString.h"
#include "RolloutSequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KVXUnicodeString text(std::string(reinterpret_cast<const char*>(data), size));
    KVXListValKVXUnicodeString fields;
    BaseString::CreateListOfString(fields, text, "|", -1);
    RolloutSequence sequence;
    KVXListVal<Sequence*> virtuals;
    int result = sequence.LoadRolloutSequenceFromListOfString(fields, 0, virtuals, 1);
    KVXListValKVXUnicodeString checked, written;
    sequence.GetListOfCheckedString(checked);
    sequence.WriteRolloutSequenceToListOfString(written);
    if (result != 0) return 0;
    sequence.CheckRolloutSequenceState(0);
    sequence.UpdateListOfCommand();
    RolloutSequence again;
    KVXListVal<Sequence*> virtuals2;
    if (again.LoadRolloutSequenceFromListOfString(written, 1, virtuals2, 1) != 0) std::abort();
    KVXListValKVXUnicodeString rewritten;
    again.WriteRolloutSequenceToListOfString(rewritten);
    if (!(rewritten == written)) std::abort();
    return 0;
}
