// Control requests: the front end (-host with a control option) and the
// daemon's answers to Close, INFO, the kills and UPGRADE; the upgrade start.
#include <unistd.h>

#include <iostream>
#include <optional>

#include "AgentContext.h"
#include "RolloutControl.h"
#include "RolloutMain.h"
#include "TextLine.h"

namespace {

using BS = BaseString;

const KVXUnicodeString kVersionLine(std::string("->") + kRolloutClientVersion);

// "CORP\Ann" and "ann" both give "ann", so RunControlRequest compares users without regard to
// domain or case.
KVXUnicodeString LowerAfterBackslash(const KVXUnicodeString& s) {
    const auto slash = s.rfind('\\');
    return KVXUnicodeString(slash == std::string::npos ? std::string(s) : s.substr(slash + 1)).ToLower();
}

KVXUnicodeString Join(const ClientMessage& lines) { return JoinClientMessage(lines); }

}  // namespace

// value is written only when the result is true. A line that is too long is refused whatever
// noneIsEmpty says; that flag only turns an ended or failed input into an empty value.
bool ReadSecretLine(KVXUnicodeString& value, bool noneIsEmpty) {
    std::string line;
    switch (base::read_line(std::cin, line, kSecretLineMax)) {
    case base::LineStatus::Ok: value = KVXUnicodeString(line); return true;
    case base::LineStatus::TooLong:
        BS::PutTrace("Error password too long on standard input (more than " + std::to_string(kSecretLineMax) +
                         " characters)",
                     1);
        return false;
    case base::LineStatus::End:
    case base::LineStatus::Failed: break;
    }
    if (noneIsEmpty) {
        value = KVXUnicodeString(std::string());
        return true;
    }
    BS::PutTrace("Error no password on standard input", 1);
    return false;
}

// Adds at most one line. The last error shows only in state 0, so a request that is waiting (1) or
// running (2) takes its place, and state 0 without an error adds nothing.
void AgentContext::add_upgrade_line(ClientMessage& lines) const {
    if (upgradeState == 0 && !lastUpgradeError.empty())
        lines.Append(KVXUnicodeString("->Last upgrade error : " + lastUpgradeError));
    else if (upgradeState == 1)
        lines.Append(KVXUnicodeString("->Upgrading requested"));
    else if (upgradeState == 2)
        lines.Append(KVXUnicodeString("->Upgrading in progress"));
}

// There are three results: nullopt lets the caller go on, an empty string means that logon_result
// gave no result and is passed on unchanged, and a text is the refusal. checked must not be null
// when logon_result gives 0. The token is closed at once, since only the outcome of the logon is
// needed.
std::optional<KVXUnicodeString> AgentContext::control_logon(const ClientMessage& fields, bool admin,
                                                            CheckedLogon* checked) {
    KVXUnicodeString error;
    const std::optional<int> rc = logon_result(checked, fields[2], fields[3], admin, error);
    if (!rc) return KVXUnicodeString();
    if (*rc != 0) return KVXUnicodeString("->" + error);
    checked->token.Close();
    return std::nullopt;
}

// A daemon that does not run as the system account takes a close only from its own user. If it
// runs as bob and alice asks, the answer is "->Error not owner : bob : alice" before any password
// is looked at, and skipCheck does not lift that test. For the system account control_logon is
// asked for an admin logon instead.
KVXUnicodeString AgentContext::control_close(const ClientMessage& fields, bool skipCheck, CheckedLogon* checked) {
    KVXUnicodeString daemonUser, ignored;
    const bool system = BaseProcess::IsSameUser(KVXUnicodeString("nt authority\\system"), ignored) != 0;
    if (!system && !BaseProcess::IsSameUser(fields[2], daemonUser))
        return Join({kVersionLine, KVXUnicodeString("->Error not owner : " + daemonUser + " : " + fields[2])});
    if (!skipCheck)
        if (const std::optional<KVXUnicodeString> refused = control_logon(fields, system, checked))
            return refused->IsEmpty() ? *refused : Join({kVersionLine, *refused});
    // Tested before KillAllClients, because StartUpgrade lists the upgrade's process among the
    // launched clients. A request still waiting in state 1 does not hold up a close.
    if (upgradeState == 2) return Join({kVersionLine, KVXUnicodeString("->Upgrading RolloutClient in progress")});
    KillAllClients();
    endState = 1;
    return Join({kVersionLine, KVXUnicodeString("->RolloutClient closed")});
}

KVXUnicodeString AgentContext::control_info(const ClientMessage& fields, bool skipCheck, CheckedLogon* checked) {
    if (!skipCheck)
        if (const std::optional<KVXUnicodeString> refused = control_logon(fields, false, checked)) return *refused;
    ClientMessage lines{kVersionLine};
    add_upgrade_line(lines);
    // launchCount is a running total, launchedClients the present list. StartUpgrade adds to both,
    // so an upgrade process is reported here as a client.
    lines.Append(KVXUnicodeString("->" + std::to_string(launchCount) + " launched client(s) since beginning"));
    lines.Append(KVXUnicodeString("->Found " + std::to_string(launchedClients.Size()) + " active client(s)"));
    for (LaunchedClient* c : launchedClients) {
        KVXUnicodeString line;
        c->FormatClientInfo(line);
        lines.Append(line);
    }
    return Join(lines);
}

KVXUnicodeString AgentContext::control_kill(const ClientMessage& fields, bool skipCheck, CheckedLogon* checked) {
    if (!skipCheck)
        if (const std::optional<KVXUnicodeString> refused = control_logon(fields, false, checked)) return *refused;
    ClientMessage lines{kVersionLine};
    add_upgrade_line(lines);
    const KVXUnicodeString& numberText = fields[5];
    int number = 0;
    LaunchedClient* record = nullptr;
    // Text that is no number and a number that no client has both leave record null and get the
    // same "bad number" answer.
    if (numberText.ConvertToInteger(number))
        for (LaunchedClient* c : launchedClients)
            if (c->GetNumber() == number) {
                record = c;
                break;
            }
    if (!record) {
        lines.Append(KVXUnicodeString("->Error unable to kill client N(" + numberText + ") : bad number"));
        return Join(lines);
    }
    if (!record->IsLaunchedBy(fields[2])) {
        lines.Append(KVXUnicodeString("->Error unable to kill client N(" + numberText + ") : not owner"));
        return Join(lines);
    }
    const KVXUnicodeString& kind = fields[4];
    const char* what = "), killed";
    if (kind == "KILL") {
        record->process.KillBaseProcess(0);
    } else if (kind == "KILLTREE") {
        record->process.KillBaseProcessTree(0);
        what = "), tree killed";
    } else if (kind == "FORCEKILL") {
        record->process.KillBaseProcess(1);
        what = "), force killed";
    } else {
        // Any word other than the three above lands here, FORCEKILLTREE and an unknown one alike,
        // so the caller must let only the four kill words through.
        record->process.KillBaseProcessTree(1);
        what = "), tree force killed";
    }
    lines.Append(KVXUnicodeString("->Client N(" + numberText + what));
    int code = 0;
    // The request is held up here until the process ends or the limit of 60000 scaled milliseconds
    // is reached. When the wait fails the record is given up all the same, and "NoThing" stands in
    // place of the return code.
    if (record->process.WaitForProcessMilliseconds(code, BS::ScaledMilliseconds(60000)) == 0) {
        lines.Append(KVXUnicodeString("->ProcessReturnCode = " + std::to_string(code)));
    } else {
        record->process.ResetBeforeDestruction();
        lines.Append(KVXUnicodeString("->ProcessReturnCode = NoThing"));
    }
    // The output file has to be dealt with before the release, after which record must not be
    // used.
    record->DeleteOutputFile(30);
    release_launched_client(record);
    return Join(lines);
}

KVXUnicodeString AgentContext::control_upgrade(const ClientMessage& fields, CheckedLogon* checked) {
    KVXUnicodeString daemonUser, ignored;
    const bool system = BaseProcess::IsSameUser(KVXUnicodeString("nt authority\\system"), ignored) != 0;
    if (!system && !BaseProcess::IsSameUser(fields[2], daemonUser))
        return Join({kVersionLine, KVXUnicodeString("->Error not owner : " + daemonUser + " : " + fields[2])});
    // The command runs as the daemon's user: the password is always checked,
    // whatever -nocheck says.
    if (const std::optional<KVXUnicodeString> refused = control_logon(fields, system, checked))
        return refused->IsEmpty() ? *refused : Join({kVersionLine, *refused});
    // A request that is waiting or running keeps its operator and command, as the clearing below
    // is not reached. Once it is reached, even a request that ends with "nothing to do" has
    // removed the last error from what INFO shows.
    if (upgradeState == 1)
        return Join({kVersionLine, KVXUnicodeString("->Upgrading RolloutClient already requested")});
    if (upgradeState == 2) return Join({kVersionLine, KVXUnicodeString("->Upgrading RolloutClient in progress")});
    upgradeOperator.clear();
    upgradeCommand.clear();
    lastUpgradeError.clear();
    const KVXUnicodeString& version = fields[5];
    if (!version.empty() && std::string_view(kRolloutClientVersion).substr(0, version.size()) == version)
        return Join({kVersionLine, KVXUnicodeString("->RolloutClient has the same version, nothing to do")});
    // This daemon runs on Unix: field 6 is its command.
    upgradeCommand = fields[6];
    if (upgradeCommand.empty())
        return Join({kVersionLine, KVXUnicodeString("->Upgrading RolloutClient command is empty, nothing to do")});
    // Nothing is started here. The request is only recorded, once no reason to refuse it is left.
    upgradeOperator = fields[2];
    upgradeState = 1;
    return Join({kVersionLine, KVXUnicodeString("->Upgrading RolloutClient requested")});
}

// On success the process joins launchedClients, where control_info and control_kill find it; on
// failure nothing is listed or counted. upgradeState is not touched, so moving it is left to the
// caller.
int AgentContext::StartUpgrade(const KVXUnicodeString& login, const KVXUnicodeString& command,
                               KVXUnicodeString& error) {
    error.clear();
    LaunchedClient* record = new_launched_client();
    record->process.SetOutputAndErrorFileName(
        KVXUnicodeString(logDirectory + "/Upgrade-" + std::to_string(BS::GetTimeInSec()) + "-RolloutClient.log"));
    record->process.SetInputFileName(KVXUnicodeString("NUL"));
    const std::vector<const BaseSocket*> sockets{ownSocket.get()};
    const int rc = record->process.StartBaseProcess(command, sockets, 0, 0);
    if (rc != 0) {
        // The text is copied first, because the process it comes from belongs to the record
        // released next.
        error = record->process.BaseProcessGetLastError();
        release_launched_client(record);
        return rc;
    }
    KVXUnicodeString date;
    if (BS::GetFormatedDate(date) != 0) date = "ErrorDate";
    // The record is given the count before it is raised: with launchCount at 7 it gets 7, and the
    // count goes on to 8.
    record->SetLaunchData(KVXUnicodeString("Upgrade Operator(" + login + ")"), date, command, launchCount);
    launchedClients.Append(record);
    ++launchCount;
    return 0;
}

// Returns 0 as soon as an answer has come back, even one that carries a refusal such as "->Error
// not owner". A result of 1 means that the request was not sent or the exchange failed.
int RunControlRequest(const KVXListValKVXUnicodeString& args) {
    KVXUnicodeString login, password, value;
    if (BS::CheckOptionWithArgument(args, "-userpassword", password)) {
        if (password == "-" && !ReadSecretLine(password)) return 1;
        // The "|" separates the fields of a message: a password "a|b" would arrive as two fields
        // and push the command word from field 4 to field 5. The login is tested below for the
        // same reason.
        if (password.find('|') != std::string::npos) {
            BS::PutTrace("Error don't use ", kMessageSeparator, " character in password", 1);
            return 1;
        }
        if (!BS::CheckOptionWithArgument(args, "-userlogin", login) &&
            (!BaseProcess::GetUserLogin(login) || login.empty())) {
            BS::PutTrace("Error getting user login", 1);
            return 1;
        }
        if (login.find('|') != std::string::npos) {
            BS::PutTrace("Error don't use ", kMessageSeparator, " character in login name", 1);
            return 1;
        }
    } else if (BS::CheckOptionWithArgument(args, "-usercryptedid", value)) {
        KVXUnicodeString calling, third;
        if (!BaseProcess::GetUserLogin(calling) || calling.empty()) {
            BS::PutTrace("Error unable to decrypt : getting user login", 1);
            return 1;
        }
        if (BS::GetDecryptedLoginAndPassword(value, login, password, &third, nullptr) != 0) {
            BS::PutTrace("Error unable to decrypt : bad CryptedID", 1);
            return 1;
        }
        // The third value in the crypted ID must name the user who runs this command; without the
        // test an ID made for one user would work for another.
        if (third.empty() || LowerAfterBackslash(third) != LowerAfterBackslash(calling)) {
            BS::PutTrace("Error unable to decrypt : not owner", 1);
            return 1;
        }
    } else {
        BS::PutTrace("Error a control request needs -userpassword UserPassword (with -userlogin UserLogin) or "
                     "-usercryptedid CryptedID",
                     1);
        WriteUsage();
        return 1;
    }

    int port = 1357;
    if (BS::CheckOptionWithArgument(args, "-port", value)) {
        int n = 0;
        // Text that is no number, or a number below 1, is passed over without a message and leaves
        // 1357.
        if (value.ConvertToInteger(n) && n >= 1) port = n;
    }
    ExchangeParameters parameters = exchange::kControlRequest;
    parameters.connectTimeout = BS::CheckOption(args, "-fast") ? exchange::kControlFastConnectTimeout : 0;

    // The control methods read the fields by position: 2 is the login, 3 the password, 4 the
    // command word, and its arguments start at 5.
    ClientMessage request;
    const bool close = BS::CheckOption(args, "-close") != 0;
    request.Append(KVXUnicodeString(close ? "CODEROLLOUTCLIENT" : kRolloutClientVersion));
    request.Append(login);
    request.Append(password);
    if (close) {
        request.Append(KVXUnicodeString("Close"));
    } else if (BS::CheckOption(args, "-info")) {
        request.Append(KVXUnicodeString("INFO"));
    } else {
        bool kill = false;
        for (const char* option : {"-kill", "-killtree", "-forcekill", "-forcekilltree"}) {
            if (BS::CheckOptionWithArgument(args, option, value)) {
                std::string word(option + 1);
                // "-forcekill" is sent as "FORCEKILL". The shift is right for lower-case letters
                // only, so a new option in this list must not have a digit or a second dash.
                for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
                request.Append(KVXUnicodeString(word));
                request.Append(value);
                kill = true;
                break;
            }
        }
        if (!kill) {
            // Without a close, info or kill option the request goes out as an upgrade. Both
            // commands are appended even when empty, which keeps the Unix one in field 6, where
            // control_upgrade reads it.
            KVXUnicodeString version("NoVersion"), unixCommand, windowsCommand;
            BS::CheckOptionWithArgument(args, "-version", version);
            BS::CheckOptionWithArgument(args, "-upgradeunix", unixCommand);
            BS::CheckOptionWithArgument(args, "-upgradewindows", windowsCommand);
            request.Append(KVXUnicodeString("UPGRADE"));
            request.Append(version);
            request.Append(unixCommand);
            request.Append(windowsCommand);
        }
    }
    KVXUnicodeString host;
    BS::CheckOptionWithArgument(args, "-host", host);
    AgentContext context;
    ClientMessage answer;
    KVXUnicodeString error;
    if (context.ExchangeWithServer(request, answer, host, port, error, parameters) < 0) {
        BS::PutTrace("->", error, 1);
        return 1;
    }
    for (const auto& line : answer) BS::PutTrace(line, 1);
    return 0;
}
