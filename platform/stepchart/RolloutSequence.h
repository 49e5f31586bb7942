// The rollout-sequence model: hosts, sequences (plain and virtual) and
// commands with states, waits, retries, two-stage time-outs and data texts;
// commands start and stop as processes of rolloutprocess.
//
// A sequence arrives as a list of statements, one per text; the statements
// are described in rollout/SEQUENCE.md. Positions in lists count from 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaseProcess.h"
#include "KVXList.h"
#include "KVXUnicodeString.h"

class BaseSocket;

enum TypeState { NONE = 0, ACTIVATED = 1, TERMINATED = 2, DESACTIVATED = 4 };

// The statement word of a state ("NONE", "ACTIVATED", ...), and back (-1: no state).
const char* TypeStateName(int state);
int TypeStateFromName(std::string_view word);

enum class CommandKind { None, Blocking, BlockingAbort };

class Command;
class RolloutSequence;

// Data texts "key=value" of a host or a command; a STATIC one cannot be
// written over.
class DataTexts {
public:
    struct Item {
        std::string key;
        std::string value;
        bool isStatic = false;
        bool operator==(const Item&) const = default;
    };
    // 1: not "key=value" (no "=" or an empty key); 2: the key is STATIC;
    // 0: stored (replacing a value of that key).
    int Put(std::string_view data, bool isStatic = false);
    // The value of a key, or nullptr.
    const std::string* Find(std::string_view key) const;
    void List(KVXListValKVXUnicodeString& texts) const;
    const std::vector<Item>& Items() const noexcept { return items_; }

private:
    std::vector<Item> items_;
};

class RolloutHost {
public:
    const KVXUnicodeString& GetRolloutHostName() const noexcept { return name_; }
    const KVXUnicodeString& GetRolloutHostType() const noexcept { return type_; }
    int GetRolloutHostPort() const noexcept { return port_; }
    int GetRolloutHostState() const noexcept { return state_; }
    void SetRolloutHostState(int state) noexcept { state_ = state; }
    void GetRolloutHostDataListOfString(KVXListValKVXUnicodeString& texts) const { data_.List(texts); }
    // 1 bad format, 2 STATIC, 0 stored (the flag is unused, 1).
    int PutRolloutHostDataString(const KVXUnicodeString& data, int flag);

private:
    friend class RolloutSequence;
    KVXUnicodeString name_, type_;
    int port_ = 0;
    int state_ = NONE;
    DataTexts data_;
};

class Sequence {
public:
    const KVXUnicodeString& GetSequenceName() const noexcept { return name_; }
    int GetSequenceState() const noexcept { return state_; }
    void SetSequenceState(int state) noexcept { state_ = state; }
    int GetVirtualSequenceFlag() const noexcept { return virtual_ ? 1 : 0; }
    // The sequences a virtual sequence groups, in order (empty for a plain one).
    const KVXListVal<Sequence*>& GetListOfSequence() const noexcept { return members_; }
    // The commands of a plain sequence, in order.
    const KVXListVal<Command*>& GetListOfCommand() const noexcept { return commands_; }
    // Collects into `values` the values of `key` of the sequence's commands
    // not yet marked by a data walk (marking them): the count, or -1 for a
    // virtual sequence. The first argument is unused (0).
    int GetSequenceDataString(int unused, KVXListValKVXUnicodeString& values, const KVXUnicodeString& key);

private:
    friend class RolloutSequence;
    KVXUnicodeString name_;
    int state_ = NONE;
    bool virtual_ = false;
    KVXListVal<Sequence*> members_;
    KVXListVal<Command*> commands_;
};

class Command {
public:
    struct TimeOutStage {
        int seconds = 0;
        bool forced = false;
        bool operator==(const TimeOutStage&) const = default;
    };

    const KVXUnicodeString& GetCommandName() const noexcept { return name_; }
    Sequence* GetCommandSequence() const noexcept { return sequence_; }
    const KVXUnicodeString& GetCommandArgument() const noexcept { return argument_; }
    void SetCommandArgument(const KVXUnicodeString& argument) { argument_ = argument; }
    CommandKind GetCommandKind() const noexcept { return kind_; }

    void SetCommandBaseProcessOutputFileName(const KVXUnicodeString& file) { outputFile_ = file; }
    const KVXUnicodeString& GetCommandBaseProcessOutputFileName() const noexcept { return outputFile_; }
    // Deletes the output file: 0, or 1 when it could not be deleted (the
    // seconds of retries are unused: nothing holds a file against deletion).
    int DeleteCommandBaseProcessOutputFile(int seconds);

    // Splits the argument into an argv and starts it (no shell) with the
    // environment of the moment, output and error in the output file and
    // standard input from /dev/null. 0: started, state ACTIVATED; 1: not started.
    int ActivateCommand(const std::vector<const BaseSocket*>& sockets);
    // Non-zero once the started process has ended, with its exit code.
    int CheckCommand(int& returnCode);
    const KVXUnicodeString& GetCommandProcessLastError() const noexcept { return process_.BaseProcessGetLastError(); }
    std::uint32_t GetCommandProcessId() const noexcept { return process_.GetProcessId(); }

    // For a failing code (not 0) while retries remain: uses one and returns
    // how many remained before; else 0.
    int IsCommandToRetry(int returnCode);
    int GetCommandRetryNumber() const noexcept { return retries_; }
    int GetCommandRetriesLeft() const noexcept { return retriesLeft_; }
    void ResetCommandCurrentRetryNumber() noexcept { retriesLeft_ = retries_; }

    int GetCommandState() const noexcept { return state_; }
    void SetCommandState(int state);
    int GetCommandReturnCode() const noexcept { return returnCode_; }
    void SetCommandReturnCode(int code) noexcept { returnCode_ = code; }
    void SetBeginExecutedDate(const KVXUnicodeString& date) { beginDate_ = date; }
    void SetEndExecutedDate(const KVXUnicodeString& date) { endDate_ = date; }
    // Four texts: the date the sequence was loaded, the date of the last
    // state change, the begin date and the end date ("NoDate" when unset).
    void GetExportedAndExecutedDates(KVXListValKVXUnicodeString& dates) const;

    // Data texts back to those of the sequence statement.
    void ResetCommandDataListOfString() { data_ = initialData_; }
    // 0: found; 1: no such key.
    int GetCommandDataString(KVXUnicodeString& value, const KVXUnicodeString& key) const;
    // 1 bad format, 2 STATIC, 0 stored.
    int PutCommandDataString(const KVXUnicodeString& data);
    void GetCommandDataListOfString(KVXListValKVXUnicodeString& texts) const { data_.List(texts); }

    // Time-outs: unarmed at first and after a reset (GetCommandTimeOut 0);
    // each switch arms the next stage (its seconds count from the begin
    // date); after the last stage, and after a stop, the time-out is 0.
    void ResetCommandTimeOut() noexcept { stage_ = -1; }
    int GetCommandTimeOut() const noexcept;
    void SwitchCommandTimeOut() noexcept;
    void StopCommandTimeOut() noexcept { stage_ = static_cast<int>(stages_.size()); }
    // Non-zero when the armed stage is a forced one.
    int GetCommandTypeOfTimeOut() const noexcept;
    const std::vector<TimeOutStage>& GetCommandTimeOutStages() const noexcept { return stages_; }

    // 0 signalled, -1 already ended (or never started), 1 error.
    int DestroyCommand(int force) { return process_.KillBaseProcess(force); }
    int DestroyCommandTree(int force) { return process_.KillBaseProcessTree(force); }
    // The end of the object then leaves a running process alone.
    void ResetCommandBeforeDestruction() { process_.ResetBeforeDestruction(); }

    void SetKillWithRetry() noexcept { killWithRetry_ = true; }
    int IsKillWithRetry() const noexcept { return killWithRetry_ ? 1 : 0; }
    void ResetKillWithRetry() noexcept { killWithRetry_ = false; }

    // TERMINATED with a failing return code and of kind BLOCKING or BLOCKINGABORT.
    int IsCommandBlockingOrBlockingAbort() const noexcept;
    bool IsDone() const noexcept;  // TERMINATED and not blocking, or DESACTIVATED

private:
    friend class RolloutSequence;
    friend class Sequence;
    RolloutSequence* owner_ = nullptr;
    Sequence* sequence_ = nullptr;
    KVXUnicodeString name_, argument_, outputFile_;
    CommandKind kind_ = CommandKind::None;
    int retries_ = 0, retriesLeft_ = 0;
    std::vector<TimeOutStage> stages_;
    int stage_ = -1;
    int state_ = NONE;
    int returnCode_ = 0;
    KVXUnicodeString beginDate_{"NoDate"}, endDate_{"NoDate"}, changeDate_{"NoDate"};
    DataTexts data_, initialData_;
    std::vector<std::string> afterNames_, sourceNames_;
    std::vector<Command*> afterCommands_, sourceCommands_;
    std::vector<Sequence*> afterSequences_, sourceSequences_;
    bool getDataMark_ = false;
    bool killWithRetry_ = false;
    BaseProcess process_;
};

class RolloutSequence {
public:
    explicit RolloutSequence(const KVXUnicodeString& name = KVXUnicodeString("NoName"));
    ~RolloutSequence();
    RolloutSequence(const RolloutSequence&) = delete;
    RolloutSequence& operator=(const RolloutSequence&) = delete;

    const KVXUnicodeString& GetRolloutSequenceName() const noexcept { return name_; }

    // Reads the statements of `fields`: with `position` 0 they begin after a
    // first field that begins with "RelSeq" (or at the first field when it
    // does not); with `position` n > 0 at field n. With `checkAll` 1 every
    // statement is checked even after an error; with 0 the reading stops at
    // the first one. 0 when everything was read and every name resolves; the
    // virtual sequences are appended to `virtualSequences` in their order.
    int LoadRolloutSequenceFromListOfString(const KVXListValKVXUnicodeString& fields, int position,
                                            KVXListVal<Sequence*>& virtualSequences, int checkAll);
    // One line per statement read, saying whether it was good or what was
    // wrong with it.
    void GetListOfCheckedString(KVXListValKVXUnicodeString& texts) const;
    // The sequence as statements, with the current states, codes and dates.
    void WriteRolloutSequenceToListOfString(KVXListValKVXUnicodeString& texts) const;

    // The host entries matching name and type ("NoHost", "NoType": any);
    // returns their number (1 = exactly one).
    int ExistRolloutHost(KVXListVal<RolloutHost*>& hosts, const KVXUnicodeString& name,
                         const KVXUnicodeString& type);
    Command* ExistAttachedCommandInAllSequence(const KVXUnicodeString& name) const;
    Sequence* ExistAttachedSequence(const KVXUnicodeString& name) const;

    void GetListOfCreatedCommand(KVXListVal<Command*>& commands) const;
    // Plain sequences take their state from their commands (TERMINATED when
    // every one is done, ACTIVATED once one has started, else NONE); the UTC
    // flag is kept for the dates the library makes.
    void CheckRolloutSequenceState(int utc);
    // Recomputes which commands are due and which run.
    void UpdateListOfCommand();
    void GetListOfCommandToActivate(KVXListVal<Command*>& commands) const;
    void GetListOfActivatedCommand(KVXListVal<Command*>& commands) const;

    // Every command TERMINATED and not blocking, or DESACTIVATED.
    int IsTerminated() const;
    // At least one command is blocking, and every blocking one is BLOCKINGABORT.
    int IsAllBlockingCommandBlockingAbort() const;

    void ResetAllGetCommandDataFlag();
    // Walks the command's sources (commands, and the commands of sequences,
    // each source's own sources after it), each command once, using the
    // get-data marks; appends the values of `key`; returns their count.
    int GetCommandDataStringFromSource(KVXListValKVXUnicodeString& values, Command* command,
                                       const KVXUnicodeString& key);

    int GetUtcFlag() const noexcept { return utc_; }

private:
    struct Checked {
        int number;
        std::string text;
        std::string error;  // empty: good
    };
    friend class Command;
    void clear();
    void write_date(KVXUnicodeString& date) const;
    bool is_due(const Command& c) const;
    void collect(Command* c, const KVXUnicodeString& key, KVXListValKVXUnicodeString& values);

    KVXUnicodeString name_;
    std::vector<std::unique_ptr<RolloutHost>> hosts_;
    std::vector<std::unique_ptr<Sequence>> sequences_;
    std::vector<std::unique_ptr<Command>> commands_;
    std::vector<Command*> toActivate_, activated_;
    std::vector<Checked> checked_;
    KVXUnicodeString loadDate_{"NoDate"};
    int utc_ = 0;
};
