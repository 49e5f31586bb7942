// The launcher daemon's record of one started process: a rollout client, or
// the upgrade command.
#pragma once

#include "BaseProcess.h"
#include "BaseSocket.h"
#include "KVXUnicodeString.h"

class LaunchedClient {
public:
    LaunchedClient() = default;
    LaunchedClient(const LaunchedClient&) = delete;
    LaunchedClient& operator=(const LaunchedClient&) = delete;

    // ---- Fields, in declaration order ----
    BaseSocket connection;  // the request's connection, closed once answered
    BaseProcess process;
    KVXUnicodeString user;
    KVXUnicodeString beginDate;
    KVXUnicodeString commandLine;
    int number = 0;

    // Appends the three texts to the (empty) fields and stores the number.
    void SetLaunchData(const KVXUnicodeString& login, const KVXUnicodeString& date, const KVXUnicodeString& command,
                       int launchNumber);
    int GetNumber() const noexcept { return number; }
    // 1 when the login's part after its last backslash equals that of `user`,
    // both in lower case.
    int IsLaunchedBy(const KVXUnicodeString& login) const;
    // Deletes the output file. While the process that writes it runs, the
    // file counts as in use: the deletion is retried every 100 ms, at most
    // seconds x 10 times (shortened by the test time scale), then given up,
    // keeping the file. Other failures end it at once and silently.
    void DeleteOutputFile(int seconds);
    // "->N(number), PID(pid), UID(user), BDATE(date), CMD(command line)".
    void FormatClientInfo(KVXUnicodeString& text);
};
