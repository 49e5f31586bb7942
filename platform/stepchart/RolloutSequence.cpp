/*
 * Turns a rollout written as HOST, SEQUENCE, VIRTUAL and COMMAND statements into linked objects,
 * tells which commands may start, and writes the current state back as statements. Loading reads
 * each statement through tokenize and parse, then resolves names in a second pass. RolloutSequence
 * owns the hosts, sequences and commands; the pointers between them are plain ones that end with
 * clear(). After command states change, CheckRolloutSequenceState must run before
 * UpdateListOfCommand, because the due test reads the stored sequence states. Data lookups share
 * one mark per command, reset by ResetAllGetCommandDataFlag.
 */
#include "RolloutSequence.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <unistd.h>

#include "BaseString.h"

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxStages = 16;

// Blank, comma, '=' and the double quote are left out on purpose: names are written unquoted,
// joined with commas and told from attributes by the '='. Bytes from 0x80 up let UTF-8 names
// through; the parameter is unsigned because a plain char may be negative there and fail the
// comparison.
bool is_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c >= 0x80;
}

bool is_name(std::string_view s) {
    if (s.empty() || s.size() > kMaxNameBytes) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_name_char(static_cast<unsigned char>(c)); });
}

// A whole decimal number in the int range (no sign unless allowed).
bool whole_number(std::string_view s, int& value, bool allow_sign) {
    // 11 characters are enough for "-2147483648" and keep v far below the limit of long long, so
    // the sum cannot overflow before the range test. Leading zeros count towards the 11. On
    // failure value keeps its old content.
    if (s.empty() || s.size() > 11) return false;
    size_t i = 0;
    bool negative = false;
    if (allow_sign && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        i = 1;
    }
    // A sign with no digit after it is not a number.
    if (i >= s.size()) return false;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

// Gives at least one item: "" yields one empty text and "a,,b" yields "a", "" and "b". Empty items
// are kept so that the callers' name and number checks refuse them instead of passing over a stray
// comma.
std::vector<std::string> split_commas(std::string_view s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t c = s.find(',', pos);
        out.emplace_back(s.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
        if (c == std::string_view::npos) break;
        pos = c + 1;
    }
    return out;
}

// Words of a statement: blanks separate; a double-quoted span is literal, in
// which \" and \\ stand for " and \.
bool tokenize(std::string_view text, std::vector<std::string>& words, std::string& error) {
    std::string word;
    // in_word is kept apart from word being empty, so that "" in the text still counts as a word
    // with no characters.
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // A backslash before another character stands for itself, so "C:\dir" in quotes keeps
            // it; outside quotes a backslash has no special meaning.
            if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                word += text[++i];
            } else if (c == '"') {
                // The closing quote ends the literal span but not the word: arg="a b"c is the
                // single word arg=a bc.
                quoted = false;
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string has no promised content, so it is emptied before the next word
            // starts.
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '"')
            quoted = true;
        else
            word += c;
    }
    if (quoted) {
        error = "missing closing quote";
        return false;
    }
    if (in_word) words.push_back(std::move(word));
    return true;
}

// The reverse of tokenize for one value. Text with a blank, tab, quote or backslash is wrapped and
// escaped, so a"b becomes "a\"b". An empty value becomes "", which keeps it visible as a value.
std::string quote(std::string_view value) {
    bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '"' || c == '\\';
    });
    if (plain) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        out += names[i];
    }
    return out;
}

// On an unknown word, state is left alone and error is filled; one caller goes by the result,
// another by the error text.
bool read_state(std::string_view word, int& state, std::string& error) {
    int s = TypeStateFromName(word);
    if (s < 0) {
        error = "bad state (" + std::string(word) + ")";
        return false;
    }
    state = s;
    return true;
}

// One statement as read, before its names are resolved.
struct Parsed {
    enum Kind { Host, Plain, Virtual, Cmd } kind = Host;
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Checks the shape of a statement: the keyword, the number of leading values and that they come
// before the attributes. Names, numbers and attribute keys are judged later by the loader.
bool parse(std::string_view text, Parsed& p, std::string& error) {
    std::vector<std::string> words;
    if (!tokenize(text, words, error)) return false;
    if (words.empty()) {
        error = "empty statement";
        return false;
    }
    const std::string& keyword = words[0];
    if (keyword == "HOST")
        p.kind = Parsed::Host;
    else if (keyword == "SEQUENCE")
        p.kind = Parsed::Plain;
    else if (keyword == "VIRTUAL")
        p.kind = Parsed::Virtual;
    else if (keyword == "COMMAND")
        p.kind = Parsed::Cmd;
    else {
        error = "unknown statement (" + keyword + ")";
        return false;
    }
    for (size_t i = 1; i < words.size(); ++i) {
        // The first '=' divides the word, so data=env=prod has the key "data" and the value
        // "env=prod". Quotes are already gone here, so a leading value cannot contain '=' even
        // when quoted.
        size_t eq = words[i].find('=');
        if (eq == std::string::npos) {
            if (!p.attributes.empty()) {
                error = "value (" + words[i] + ") after the attributes";
                return false;
            }
            p.positional.push_back(words[i]);
        } else {
            p.attributes.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
        }
    }
    // HOST takes name, type and port; SEQUENCE takes its name; VIRTUAL takes name and member list;
    // COMMAND takes sequence and name.
    size_t want = p.kind == Parsed::Host ? 3 : p.kind == Parsed::Plain ? 1 : 2;
    if (p.positional.size() != want) {
        error = keyword + " takes " + std::to_string(want) + " value(s) before its attributes";
        return false;
    }
    return true;
}

}  // namespace

// These words go into the written statements and are read back by TypeStateFromName, so both
// functions must change together. "UNKNOWN" has no way back: reading it gives -1.
const char* TypeStateName(int state) {
    switch (state) {
        case NONE: return "NONE";
        case ACTIVATED: return "ACTIVATED";
        case TERMINATED: return "TERMINATED";
        case DESACTIVATED: return "DESACTIVATED";
        default: return "UNKNOWN";
    }
}

int TypeStateFromName(std::string_view word) {
    if (word == "NONE") return NONE;
    if (word == "ACTIVATED") return ACTIVATED;
    if (word == "TERMINATED") return TERMINATED;
    if (word == "DESACTIVATED") return DESACTIVATED;
    return -1;
}

// ---------------------------------------------------------------- DataTexts

int DataTexts::Put(std::string_view data, bool isStatic) {
    // Returns 0 when stored, 1 when the text is not key=value, and 2 when the key is already
    // static. An empty value is allowed: "k=" stores an empty text.
    size_t eq = data.find('=');
    if (eq == std::string_view::npos || eq == 0) return 1;
    std::string key(data.substr(0, eq));
    std::string value(data.substr(eq + 1));
    for (auto& item : items_) {
        if (item.key == key) {
            // A static item keeps its first value whatever comes later, while an ordinary one can
            // be replaced and turned static by the same call.
            if (item.isStatic) return 2;
            item.value = std::move(value);
            item.isStatic = isStatic;
            return 0;
        }
    }
    items_.push_back({std::move(key), std::move(value), isStatic});
    return 0;
}

// The result points into items_, so it should be used before the next Put and not kept. Null means
// that the key is absent, which differs from an empty value.
const std::string* DataTexts::Find(std::string_view key) const {
    for (const auto& item : items_)
        if (item.key == key) return &item.value;
    return nullptr;
}

void DataTexts::List(KVXListValKVXUnicodeString& texts) const {
    texts.RemoveAll();
    for (const auto& item : items_) texts.Append(KVXUnicodeString(item.key + "=" + item.value));
}

int RolloutHost::PutRolloutHostDataString(const KVXUnicodeString& data, int) { return data_.Put(data); }

// ---------------------------------------------------------------- Sequence

int Sequence::GetSequenceDataString(int, KVXListValKVXUnicodeString& values, const KVXUnicodeString& key) {
    values.RemoveAll();
    // -1 tells a virtual sequence apart from a plain one with no value for the key, which gives 0.
    if (virtual_) return -1;
    for (Command* c : commands_) {
        if (c->getDataMark_) continue;
        // The mark is set whether or not the command has the key. A second call therefore passes
        // over these commands, even with another key, until ResetAllGetCommandDataFlag has run.
        c->getDataMark_ = true;
        if (const std::string* v = c->data_.Find(key)) values.Append(KVXUnicodeString(*v));
    }
    return values.Size();
}

// ---------------------------------------------------------------- Command

int Command::DeleteCommandBaseProcessOutputFile(int) {
    // Having no output file name and failing to remove the file both give 1; 0 means that the file
    // was removed.
    if (outputFile_.empty()) return 1;
    return ::unlink(outputFile_.c_str()) == 0 ? 0 : 1;
}

// The state changes after the process has started. When the start fails the result is 1 and the
// state stays as it was, so a command in state NONE remains due.
int Command::ActivateCommand(const std::vector<const BaseSocket*>& sockets) {
    process_.SetOutputAndErrorFileName(outputFile_);
    process_.SetInputFileName(KVXUnicodeString("NUL"));
    if (process_.StartBaseProcess(argument_, sockets, 0, 0) != 0) return 1;
    SetCommandState(ACTIVATED);
    return 0;
}

int Command::CheckCommand(int& returnCode) { return process_.CheckForProcess(returnCode); }

// Uses up a retry despite its name, so it should be called once per failed run. It returns the
// count before the decrease: with retry=2 the failures give 2, then 1, then 0, which means no
// further run. A return code of 0 costs nothing.
int Command::IsCommandToRetry(int returnCode) {
    if (returnCode == 0 || retriesLeft_ <= 0) return 0;
    return retriesLeft_--;
}

// Stamps the change date along with the state. The loader sets state_ directly instead, so loading
// does not count as a change.
void Command::SetCommandState(int state) {
    state_ = state;
    if (owner_) owner_->write_date(changeDate_);
}

// The order is fixed: load, last change, begin, end. A command without an owner has no load date
// and gives "NoDate".
void Command::GetExportedAndExecutedDates(KVXListValKVXUnicodeString& dates) const {
    dates.RemoveAll();
    dates.Append(owner_ ? owner_->loadDate_ : KVXUnicodeString("NoDate"));
    dates.Append(changeDate_);
    dates.Append(beginDate_);
    dates.Append(endDate_);
}

// When the key is absent the result is 1 and value keeps its old content.
int Command::GetCommandDataString(KVXUnicodeString& value, const KVXUnicodeString& key) const {
    if (const std::string* v = data_.Find(key)) {
        value = KVXUnicodeString(*v);
        return 0;
    }
    return 1;
}

int Command::PutCommandDataString(const KVXUnicodeString& data) { return data_.Put(data); }

// 0 means that no stage applies. This cannot be mistaken for a real time-out, because the loader
// refuses stages under 1 second. With timeout=30,10:forced the answers are 30, 10 after one switch
// and 0 after two, counting from the first stage.
int Command::GetCommandTimeOut() const noexcept {
    if (stage_ < 0 || stage_ >= static_cast<int>(stages_.size())) return 0;
    return stages_[static_cast<size_t>(stage_)].seconds;
}

// Stops one past the last stage, the position where both getters answer 0, so extra calls do no
// harm.
void Command::SwitchCommandTimeOut() noexcept {
    if (stage_ < static_cast<int>(stages_.size())) ++stage_;
}

int Command::GetCommandTypeOfTimeOut() const noexcept {
    if (stage_ < 0 || stage_ >= static_cast<int>(stages_.size())) return 0;
    return stages_[static_cast<size_t>(stage_)].forced ? 1 : 0;
}

// True for a failed command of kind BLOCKING or BLOCKINGABORT. A failure of kind NONE does not
// hold the rollout up.
int Command::IsCommandBlockingOrBlockingAbort() const noexcept {
    return state_ == TERMINATED && returnCode_ != 0 && kind_ != CommandKind::None ? 1 : 0;
}

// A blocking failure is not done although it has terminated, which keeps IsTerminated at 0. A
// failure of kind NONE and a desactivated command both count as done.
bool Command::IsDone() const noexcept {
    return (state_ == TERMINATED && !IsCommandBlockingOrBlockingAbort()) || state_ == DESACTIVATED;
}

// ---------------------------------------------------------------- RolloutSequence

RolloutSequence::RolloutSequence(const KVXUnicodeString& name) : name_(name) {}

RolloutSequence::~RolloutSequence() = default;

// Empties the two work lists before the objects they point to go away. Pointers handed out earlier
// by the getters or by a load are invalid afterwards.
void RolloutSequence::clear() {
    toActivate_.clear();
    activated_.clear();
    commands_.clear();
    sequences_.clear();
    hosts_.clear();
    checked_.clear();
}

// utc_ is the value last given to CheckRolloutSequenceState, so that call also decides how later
// dates are written.
void RolloutSequence::write_date(KVXUnicodeString& date) const {
    if (BaseString::GetDate(date, utc_) != 0) date = KVXUnicodeString("ErrorDate");
}

// Loads all or nothing: 0 means that the objects are in place, 1 that none are kept and
// GetListOfCheckedString tells why. A nonzero checkAll goes on after the first bad statement to
// collect further errors. What was loaded before is dropped in both cases.
int RolloutSequence::LoadRolloutSequenceFromListOfString(const KVXListValKVXUnicodeString& fields, int position,
                                                         KVXListVal<Sequence*>& virtualSequences, int checkAll) {
    clear();
    write_date(loadDate_);
    // Fields count from 1. Without a position, a first field that begins with "RelSeq" is taken as
    // a heading and reading starts at the second.
    int first = position > 0 ? position : (fields.Size() >= 1 && fields[1].rfind("RelSeq", 0) == 0 ? 2 : 1);

    // Carries a good statement from the first pass to the second. It holds an index into checked_,
    // because that vector may move its elements as it grows; the object pointers stay valid since
    // the owning vectors move the smart pointers and not the objects.
    struct Pending {
        size_t checked;  // index into checked_
        Parsed parsed;
        RolloutHost* host = nullptr;
        Sequence* sequence = nullptr;
        Command* command = nullptr;
    };
    std::vector<Pending> pending;
    std::map<std::string, Sequence*> sequence_names;
    std::map<std::string, Command*> command_names;
    bool good = true;

    auto refuse = [&](size_t index, const std::string& error) {
        // The first error of a statement is kept. The second pass can refuse one statement several
        // times, for instance for two unknown names in after.
        if (checked_[index].error.empty()) checked_[index].error = error;
        good = false;
    };

    // First pass: each statement on its own.
    for (int i = first; i <= fields.Size(); ++i) {
        if (!good && checkAll == 0) break;
        // Recorded before parsing, so a refused statement is listed as well. Numbers start at 1
        // for the first statement read: with a heading in field 1, field 2 is number 1.
        checked_.push_back({i - first + 1, fields[i], {}});
        size_t index = checked_.size() - 1;
        Pending p{index, {}};
        std::string error;
        if (!parse(fields[i], p.parsed, error)) {
            refuse(index, error);
            continue;
        }
        const auto& pos = p.parsed.positional;
        const auto& attrs = p.parsed.attributes;
        if (p.parsed.kind == Parsed::Host) {
            // The object is built aside and joins hosts_ after its last check, so a refused
            // statement leaves no half-filled host behind. Sequences and commands are handled the
            // same way.
            auto host = std::make_unique<RolloutHost>();
            int port = 0;
            if (!is_name(pos[0]) || !is_name(pos[1])) {
                refuse(index, "bad host name or type");
                continue;
            }
            if (!whole_number(pos[2], port, false) || port < 1 || port > 65535) {
                refuse(index, "bad port (" + pos[2] + ")");
                continue;
            }
            host->name_ = KVXUnicodeString(pos[0]);
            host->type_ = KVXUnicodeString(pos[1]);
            host->port_ = port;
            for (const auto& [key, value] : attrs) {
                int r = 0;
                if (key == "state") {
                    if (!read_state(value, host->state_, error)) break;
                } else if (key == "data" || key == "static") {
                    r = host->data_.Put(value, key == "static");
                    if (r == 1) error = "bad data format (" + value + ")";
                    if (r == 2) error = "data (" + value + ") is defined STATIC";
                    if (r) break;
                } else {
                    error = "unknown attribute (" + key + ")";
                    break;
                }
            }
            if (!error.empty()) {
                refuse(index, error);
                continue;
            }
            // Name and type together identify a host; the same name with another type is accepted.
            for (const auto& h : hosts_)
                if (h->name_ == host->name_ && h->type_ == host->type_) error = "host given twice";
            if (!error.empty()) {
                refuse(index, error);
                continue;
            }
            p.host = host.get();
            hosts_.push_back(std::move(host));
        } else if (p.parsed.kind == Parsed::Plain || p.parsed.kind == Parsed::Virtual) {
            auto seq = std::make_unique<Sequence>();
            if (!is_name(pos[0])) {
                refuse(index, "bad sequence name (" + pos[0] + ")");
                continue;
            }
            seq->name_ = KVXUnicodeString(pos[0]);
            seq->virtual_ = p.parsed.kind == Parsed::Virtual;
            if (seq->virtual_) {
                // Checks just the spelling of the members. Whether they exist is settled in the
                // second pass, since they may be stated further down.
                for (const auto& m : split_commas(pos[1]))
                    if (!is_name(m)) error = "bad sequence name (" + m + ")";
            }
            for (const auto& [key, value] : attrs) {
                if (key == "state") {
                    if (!read_state(value, seq->state_, error)) break;
                } else {
                    error = "unknown attribute (" + key + ")";
                    break;
                }
            }
            if (error.empty() && sequence_names.count(pos[0])) error = "sequence given twice";
            if (!error.empty()) {
                refuse(index, error);
                continue;
            }
            // Registered after the checks, so a refused sequence is unknown to the second pass.
            // With checkAll, commands that name it are then reported as errors too.
            sequence_names[pos[0]] = seq.get();
            p.sequence = seq.get();
            sequences_.push_back(std::move(seq));
        } else {
            auto cmd = std::make_unique<Command>();
            cmd->owner_ = this;
            if (!is_name(pos[0])) {
                refuse(index, "bad sequence name (" + pos[0] + ")");
                continue;
            }
            if (!is_name(pos[1])) {
                refuse(index, "bad command name (" + pos[1] + ")");
                continue;
            }
            cmd->name_ = KVXUnicodeString(pos[1]);
            // Kept aside because left may stand before retry; the two can be compared once the
            // attributes have been read.
            std::optional<int> left;
            for (const auto& [key, value] : attrs) {
                int n = 0;
                if (key == "arg") {
                    cmd->argument_ = KVXUnicodeString(value);
                } else if (key == "after" || key == "source") {
                    auto names = split_commas(value);
                    for (const auto& name : names)
                        if (!is_name(name)) error = "bad name (" + name + ") in " + key;
                    auto& into = key == "after" ? cmd->afterNames_ : cmd->sourceNames_;
                    // Appends, so after or source given twice adds up to one list.
                    into.insert(into.end(), names.begin(), names.end());
                } else if (key == "kind") {
                    if (value == "NONE")
                        cmd->kind_ = CommandKind::None;
                    else if (value == "BLOCKING")
                        cmd->kind_ = CommandKind::Blocking;
                    else if (value == "BLOCKINGABORT")
                        cmd->kind_ = CommandKind::BlockingAbort;
                    else
                        error = "bad kind (" + value + ")";
                } else if (key == "retry") {
                    if (!whole_number(value, n, false) || n > 10000)
                        error = "bad retry count (" + value + ")";
                    else
                        cmd->retries_ = n;
                } else if (key == "left") {
                    if (!whole_number(value, n, false))
                        error = "bad retry count (" + value + ")";
                    else
                        left = n;
                } else if (key == "timeout") {
                    for (const auto& stage : split_commas(value)) {
                        Command::TimeOutStage s;
                        std::string_view sv(stage);
                        size_t colon = sv.find(':');
                        // Without a colon the count is npos and the whole stage is the number of
                        // seconds, with a soft end. For "60,30:forced" this gives 60 soft and then
                        // 30 forced.
                        std::string_view secs = sv.substr(0, colon);
                        if (colon != std::string_view::npos) {
                            std::string_view how = sv.substr(colon + 1);
                            if (how == "forced")
                                s.forced = true;
                            else if (how != "soft")
                                error = "bad time-out (" + value + ")";
                        }
                        if (!whole_number(secs, s.seconds, false) || s.seconds < 1)
                            error = "bad time-out (" + value + ")";
                        // A bad stage is added as well, but the error set above makes the whole
                        // command be dropped.
                        cmd->stages_.push_back(s);
                    }
                    if (cmd->stages_.size() > kMaxStages) error = "too many time-out stages";
                } else if (key == "state") {
                    read_state(value, cmd->state_, error);
                } else if (key == "rc") {
                    // Return codes are the one number here that may carry a sign.
                    if (!whole_number(value, n, true))
                        error = "bad return code (" + value + ")";
                    else
                        cmd->returnCode_ = n;
                } else if (key == "begin") {
                    cmd->beginDate_ = KVXUnicodeString(value);
                } else if (key == "end") {
                    cmd->endDate_ = KVXUnicodeString(value);
                } else if (key == "data" || key == "static") {
                    int r = cmd->data_.Put(value, key == "static");
                    if (r == 1) error = "bad data format (" + value + ")";
                    if (r == 2) error = "data (" + value + ") is defined STATIC";
                } else {
                    error = "unknown attribute (" + key + ")";
                }
                if (!error.empty()) break;
            }
            if (error.empty() && left && *left > cmd->retries_) error = "more retries left than given";
            if (error.empty() && command_names.count(pos[1])) error = "command given twice";
            if (!error.empty()) {
                refuse(index, error);
                continue;
            }
            // Without left, the full retry count is available. The writer counts on this and
            // leaves the attribute out when the two are equal.
            cmd->retriesLeft_ = left.value_or(cmd->retries_);
            // A copy of the data as loaded, kept apart from data_, which PutCommandDataString can
            // change later.
            cmd->initialData_ = cmd->data_;
            command_names[pos[1]] = cmd.get();
            p.command = cmd.get();
            commands_.push_back(std::move(cmd));
        }
        pending.push_back(std::move(p));
    }

    // Second pass: names.
    for (auto& p : pending) {
        if (!good && checkAll == 0) break;
        if (p.sequence && p.sequence->virtual_) {
            for (const auto& m : split_commas(p.parsed.positional[1])) {
                auto it = sequence_names.find(m);
                if (it == sequence_names.end()) {
                    refuse(p.checked, "unknown sequence (" + m + ")");
                } else if (it->second->virtual_) {
                    // Keeps virtual sequences one level deep. The data lookups rely on this: they
                    // go through the members' commands and do not look for further members.
                    refuse(p.checked, "virtual sequence (" + m + ") inside a virtual sequence");
                } else {
                    p.sequence->members_.Append(it->second);
                }
            }
        }
        if (p.command) {
            Command* c = p.command;
            auto it = sequence_names.find(p.parsed.positional[0]);
            if (it == sequence_names.end()) {
                refuse(p.checked, "unknown sequence (" + p.parsed.positional[0] + ")");
                continue;
            }
            // Commands live in plain sequences, so the lookups reach those of a virtual sequence
            // through its members.
            if (it->second->virtual_) {
                refuse(p.checked, "command in a virtual sequence (" + p.parsed.positional[0] + ")");
                continue;
            }
            c->sequence_ = it->second;
            it->second->commands_.Append(c);
            for (const auto& name : c->afterNames_) {
                // Command names are tried before sequence names, so a name used for both means the
                // command. The sources below follow the same order.
                if (auto ci = command_names.find(name); ci != command_names.end()) {
                    if (ci->second == c)
                        refuse(p.checked, "command waits for itself");
                    else
                        c->afterCommands_.push_back(ci->second);
                } else if (auto si = sequence_names.find(name); si != sequence_names.end()) {
                    c->afterSequences_.push_back(si->second);
                } else {
                    refuse(p.checked, "unknown name (" + name + ") in after");
                }
            }
            for (const auto& name : c->sourceNames_) {
                if (auto ci = command_names.find(name); ci != command_names.end())
                    c->sourceCommands_.push_back(ci->second);
                else if (auto si = sequence_names.find(name); si != sequence_names.end())
                    c->sourceSequences_.push_back(si->second);
                else
                    refuse(p.checked, "unknown name (" + name + ") in source");
            }
        }
    }

    if (!good) {
        // clear() would also wipe the report, so the checked statements are moved out first and
        // put back for GetListOfCheckedString.
        std::vector<Checked> keep = std::move(checked_);
        clear();
        checked_ = std::move(keep);
        return 1;
    }
    // Done after success alone, and added to the caller's list without emptying it. The sequences
    // still belong to this object, so the pointers last until the next load.
    for (const auto& s : sequences_)
        if (s->virtual_) virtualSequences.Append(s.get());
    // The first work lists use the sequence states given in the statements; they are not derived
    // from the commands here.
    UpdateListOfCommand();
    return 0;
}

// Gives lines such as "[1] ok : SEQUENCE s" or "[2] error (empty statement) : ". After a load
// without checkAll that stopped in the first pass, the list ends with the refused statement.
void RolloutSequence::GetListOfCheckedString(KVXListValKVXUnicodeString& texts) const {
    texts.RemoveAll();
    for (const auto& c : checked_) {
        std::string line = "[" + std::to_string(c.number) + "] ";
        line += c.error.empty() ? "ok : " : "error (" + c.error + ") : ";
        line += c.text;
        texts.Append(KVXUnicodeString(std::move(line)));
    }
}

// Uses the keywords and attribute names that the loader reads, with the present state, return code
// and remaining retries, so a change to one side needs the other. The attributes arg, after, kind,
// retry, timeout and source are left out when they hold nothing beyond the default.
void RolloutSequence::WriteRolloutSequenceToListOfString(KVXListValKVXUnicodeString& texts) const {
    texts.RemoveAll();
    auto data_words = [](const DataTexts& data, std::string& out) {
        // The whole key=value is quoted as one, because the loader splits it at the '=' after
        // tokenize has removed the quotes.
        for (const auto& item : data.Items())
            out += std::string(item.isStatic ? " static=" : " data=") + quote(item.key + "=" + item.value);
    };
    for (const auto& h : hosts_) {
        std::string line = "HOST " + h->name_ + " " + h->type_ + " " + std::to_string(h->port_) +
                           " state=" + TypeStateName(h->state_);
        data_words(h->data_, line);
        texts.Append(KVXUnicodeString(std::move(line)));
    }
    for (const auto& s : sequences_) {
        std::string line = (s->virtual_ ? "VIRTUAL " : "SEQUENCE ") + s->name_;
        if (s->virtual_) {
            std::vector<std::string> names;
            for (Sequence* m : s->members_) names.push_back(m->name_);
            line += " " + join(names);
        }
        line += std::string(" state=") + TypeStateName(s->state_);
        texts.Append(KVXUnicodeString(std::move(line)));
    }
    for (const auto& c : commands_) {
        // sequence_ is set here: a load in which a command's sequence could not be resolved keeps
        // no commands.
        std::string line = "COMMAND " + c->sequence_->name_ + " " + c->name_;
        if (!c->argument_.empty()) line += " arg=" + quote(c->argument_);
        if (!c->afterNames_.empty()) line += " after=" + join(c->afterNames_);
        if (c->kind_ == CommandKind::Blocking) line += " kind=BLOCKING";
        if (c->kind_ == CommandKind::BlockingAbort) line += " kind=BLOCKINGABORT";
        if (c->retries_ > 0) {
            line += " retry=" + std::to_string(c->retries_);
            if (c->retriesLeft_ != c->retries_) line += " left=" + std::to_string(c->retriesLeft_);
        }
        if (!c->stages_.empty()) {
            std::vector<std::string> stages;
            for (const auto& s : c->stages_) stages.push_back(std::to_string(s.seconds) + (s.forced ? ":forced" : ""));
            line += " timeout=" + join(stages);
        }
        if (!c->sourceNames_.empty()) line += " source=" + join(c->sourceNames_);
        line += std::string(" state=") + TypeStateName(c->state_) + " rc=" + std::to_string(c->returnCode_);
        // Dates contain blanks, as in "2005/05/26 12:00:00 +0000", and would fall apart into
        // several words without quotes.
        line += " begin=" + quote(c->beginDate_) + " end=" + quote(c->endDate_);
        data_words(c->data_, line);
        texts.Append(KVXUnicodeString(std::move(line)));
    }
}

int RolloutSequence::ExistRolloutHost(KVXListVal<RolloutHost*>& hosts, const KVXUnicodeString& name,
                                      const KVXUnicodeString& type) {
    hosts.RemoveAll();
    for (const auto& h : hosts_) {
        // "NoHost" and "NoType" match whatever stands there, so giving both returns the complete
        // list of hosts.
        if ((name == "NoHost" || h->name_ == name) && (type == "NoType" || h->type_ == type)) hosts.Append(h.get());
    }
    return hosts.Size();
}

Command* RolloutSequence::ExistAttachedCommandInAllSequence(const KVXUnicodeString& name) const {
    for (const auto& c : commands_)
        if (c->name_ == name) return c.get();
    return nullptr;
}

Sequence* RolloutSequence::ExistAttachedSequence(const KVXUnicodeString& name) const {
    for (const auto& s : sequences_)
        if (s->name_ == name) return s.get();
    return nullptr;
}

void RolloutSequence::GetListOfCreatedCommand(KVXListVal<Command*>& commands) const {
    commands.RemoveAll();
    for (const auto& c : commands_) commands.Append(c.get());
}

// Derives the state of each plain sequence from its commands and overwrites the stored one,
// including a state that came from the statements. Virtual sequences keep theirs.
void RolloutSequence::CheckRolloutSequenceState(int utc) {
    utc_ = utc;
    for (const auto& s : sequences_) {
        if (s->virtual_) continue;
        // all_done starts true, so a sequence without commands counts as TERMINATED.
        bool all_done = true, started = false;
        for (Command* c : s->commands_) {
            if (!c->IsDone()) all_done = false;
            // A blocking failure is started but not done, which leaves the sequence ACTIVATED. A
            // desactivated command is done but not started: next to one in state NONE the sequence
            // stays NONE.
            if (c->state_ == ACTIVATED || c->state_ == TERMINATED) started = true;
        }
        s->state_ = all_done ? TERMINATED : started ? ACTIVATED : NONE;
    }
}

// A command waits until each command it names has terminated without a blocking failure, and each
// sequence it names is TERMINATED. A desactivated command does not release those waiting for it by
// name, yet a sequence made up of desactivated commands becomes TERMINATED and does.
bool RolloutSequence::is_due(const Command& c) const {
    if (c.state_ != NONE) return false;
    for (const Command* w : c.afterCommands_)
        if (w->state_ != TERMINATED || w->IsCommandBlockingOrBlockingAbort()) return false;
    for (const Sequence* s : c.afterSequences_)
        if (s->state_ != TERMINATED) return false;
    return true;
}

// Takes a snapshot that the two getters below return. A state changed afterwards does not show
// there until this runs again, so the lists can be walked while commands are being activated.
void RolloutSequence::UpdateListOfCommand() {
    toActivate_.clear();
    activated_.clear();
    for (const auto& c : commands_) {
        if (is_due(*c)) toActivate_.push_back(c.get());
        if (c->state_ == ACTIVATED) activated_.push_back(c.get());
    }
}

void RolloutSequence::GetListOfCommandToActivate(KVXListVal<Command*>& commands) const {
    commands.RemoveAll();
    for (Command* c : toActivate_) commands.Append(c);
}

void RolloutSequence::GetListOfActivatedCommand(KVXListVal<Command*>& commands) const {
    commands.RemoveAll();
    for (Command* c : activated_) commands.Append(c);
}

// A rollout without commands is terminated. A blocking failure keeps the answer at 0, because such
// a command is not done.
int RolloutSequence::IsTerminated() const {
    for (const auto& c : commands_)
        if (!c->IsDone()) return 0;
    return 1;
}

// 1 needs at least one blocking failure and no failed command of kind BLOCKING. Without a blocking
// failure the answer is 0, so the caller cannot read it as "nothing is blocked".
int RolloutSequence::IsAllBlockingCommandBlockingAbort() const {
    bool any = false;
    for (const auto& c : commands_) {
        if (!c->IsCommandBlockingOrBlockingAbort()) continue;
        any = true;
        if (c->kind_ != CommandKind::BlockingAbort) return 0;
    }
    return any ? 1 : 0;
}

// Must run before a fresh lookup. Both the sequence lookup and the source lookup set these marks,
// and leftover ones hide commands from the next search.
void RolloutSequence::ResetAllGetCommandDataFlag() {
    for (const auto& c : commands_) c->getDataMark_ = false;
}

void RolloutSequence::collect(Command* first, const KVXUnicodeString& key, KVXListValKVXUnicodeString& values) {
    // Depth first, each source's own sources right after it; a list of work
    // in place of recursion, so a long chain of sources cannot exhaust the stack.
    std::vector<Command*> work{first};
    while (!work.empty()) {
        Command* c = work.back();
        work.pop_back();
        // Tested again after the pop, since a command reached from two sources can be on the list
        // twice before its first visit. The mark also ends loops among sources.
        if (c->getDataMark_) continue;
        c->getDataMark_ = true;
        if (const std::string* v = c->data_.Find(key)) values.Append(KVXUnicodeString(*v));
        std::vector<Command*> next(c->sourceCommands_.begin(), c->sourceCommands_.end());
        for (Sequence* s : c->sourceSequences_) {
            if (s->virtual_) {
                for (Sequence* m : s->members_)
                    for (Command* mc : m->commands_) next.push_back(mc);
            } else {
                for (Command* sc : s->commands_) next.push_back(sc);
            }
        }
        // Pushed in reverse because the last one in is taken first. If A has the sources B and C,
        // and B has the source D, the values come in the order A, B, D, C.
        for (auto it = next.rbegin(); it != next.rend(); ++it)
            if (!(*it)->getDataMark_) work.push_back(*it);
    }
}

// Collects the key's values from the direct and indirect sources of a command and returns their
// number. The marks left on the visited sources make an equal second call return 0 until
// ResetAllGetCommandDataFlag runs. A null command gives 0 and an empty list.
int RolloutSequence::GetCommandDataStringFromSource(KVXListValKVXUnicodeString& values, Command* command,
                                                    const KVXUnicodeString& key) {
    values.RemoveAll();
    if (!command) return 0;
    // The command itself is no source of its own.
    bool own_mark = command->getDataMark_;
    // Marked for the time of the search so that a source leading back here does not add the
    // command's own value.
    command->getDataMark_ = true;
    for (Command* s : command->sourceCommands_) collect(s, key, values);
    for (Sequence* s : command->sourceSequences_) {
        if (s->virtual_) {
            for (Sequence* m : s->members_)
                for (Command* mc : m->commands_) collect(mc, key, values);
        } else {
            for (Command* sc : s->commands_) collect(sc, key, values);
        }
    }
    // Puts the earlier mark back, so the command can still be found as a source of another one or
    // through its sequence.
    command->getDataMark_ = own_mark;
    return values.Size();
}
