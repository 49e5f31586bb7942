// Log transfers to the server: a command's output file when it has ended,
// and the client's own log at its end, as text in the message or as raw
// bytes after the server's "ReadOk".
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

#include "AgentContext.h"

namespace {

using BS = BaseString;

KVXUnicodeString W(const char* text) { return KVXUnicodeString(text); }

// Compared with the file size in bytes. A text log of exactly 5120000 bytes still goes whole,
// since the tests use a strict greater-than; with 5120001 only this count is asked for and the log
// is treated as cut.
constexpr std::int64_t kMaxTextLog = 5120000;
// Buffer size for the raw transfer. If each read fills the buffer, a file of 40000 bytes goes out
// in pieces of 16384, 16384 and 7232.
constexpr std::size_t kPiece = 16384;
// The client log's connect gives up after this many seconds.
constexpr ExchangeParameters kClientLog{1, 1, 30, 0};
// A command log goes over a blocking connect.
constexpr ExchangeParameters kCommandLog{1, 1, 0, 0};

// Lets the unique_ptr in stream_file close the stream on each way out. unique_ptr skips its
// deleter for a null pointer, so fclose gets no null.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Returns 0 when the whole file was written, 1 when it could not be opened or read, and 2 when the
// socket refused a piece. Result 1 has already been traced here; only 2 fills writeError, which
// the caller must report. The connection stays open in each case, so the caller decides between
// closing and aborting it.
int AgentContext::stream_file(BaseSocket& connection, const KVXUnicodeString& file, KVXUnicodeString& writeError) {
    // The file itself, never what a link put in its place points to (the
    // log folder may be shared), and only a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    // The checks run on the open descriptor, so they describe the very file that is read
    // afterwards. O_NONBLOCK above keeps a FIFO at this path from blocking the open before S_ISREG
    // can refuse it. EINVAL stands for that refusal and gets its own text below.
    const int openError = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    std::unique_ptr<std::FILE, FileCloser> in(openError == 0 ? ::fdopen(fd, "rb") : nullptr);
    if (!in) {
        const int e = openError != 0 ? openError : errno;
        // Once fdopen succeeds the stream owns the descriptor, so it is closed by hand on this
        // path alone. The error is copied first because close may change errno.
        if (fd >= 0) ::close(fd);
        BS::PutTrace("Error unable to open file...(", file,
                     ") : " + std::string(e == EINVAL ? "Not a regular file" : std::strerror(e)), 1);
        return 1;
    }
    std::vector<char> buffer(kPiece);
    while (true) {
        // Cleared so that a failed read cannot report an errno left by an earlier call; if the
        // read sets none, EIO is used.
        errno = 0;
        std::int64_t n = readFilePiece(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            int e = errno ? errno : EIO;
            BS::PutTrace("Error unable to read from file...(", file, ") : " + std::string(std::strerror(e)), 1);
            return 1;
        }
        // End of file. An empty file gets here on the first pass and counts as sent without a
        // single write.
        if (n == 0) return 0;
        if (connection.WriteBinaryFileToBaseSocket(buffer.data(), n) != 0) {
            writeError = KVXUnicodeString(connection.BaseSocketGetLastError());
            return 2;
        }
    }
}

void AgentContext::SendCommandLog(Command* command, int& savedCount) { command_log(command, savedCount, false); }
void AgentContext::SendCommandLogFull(Command* command, int& savedCount) { command_log(command, savedCount, true); }
int AgentContext::SendClientLog() { return client_log(false); }
int AgentContext::SendClientLogFull() { return client_log(true); }

// The message is the client header, the log word, the command name, then the file name or
// "NoFile", and in text mode the content. On each return savedCount is set to the current size of
// savedMessages, so the caller's count stays in step. A null command or an ended client sends
// nothing.
void AgentContext::command_log(Command* command, int& savedCount, bool bytes) {
    if (!command || endState != 0) {
        savedCount = savedMessages.Size();
        return;
    }
    const KVXUnicodeString file = command->GetCommandBaseProcessOutputFileName();
    ClientMessage message;
    BuildClientHeader(message);
    message.Append(W(bytes ? "LogComFull" : "LogCom"));
    message.Append(command->GetCommandName());

    // An unusable file does not stop the exchange: the server is still told about the command,
    // with "NoFile" in place of the name.
    bool usable = true;
    KVXUnicodeString error;
    std::int64_t size = -1;
    if (BS::CheckFile(file, error, 0) != 0) {
        BS::PutTrace("Error unable to check file...(", file, ") : " + error, 1);
        usable = false;
    } else if ((size = BS::GetSizeOfFileOrDirectory(file, error)) < 0) {
        BS::PutTrace("Error unable to get file stat...(", file, ")", 1);
        usable = false;
    }
    // Becomes true only when the whole text was read. A cut log stays on disk even after the
    // server's "Ok", because the server received just a part of it.
    bool deleteAfter = false;
    KVXUnicodeString content;
    if (!bytes && usable) {
        std::int64_t count = size;
        bool cut = false;
        if (size > kMaxTextLog) {
            count = kMaxTextLog;
            cut = true;
        }
        if (BS::ConvertBinaryFileToString(file, content, count) != 0) {
            BS::PutTrace("Error unable to open file...(", file, ")", 1);
            usable = false;
        } else if (cut) {
            BS::PutTrace("Error maximum size of log file reached (5M)", 1);
        } else {
            deleteAfter = true;
        }
    }
    message.Append(usable ? file : W("NoFile"));
    // Taken before the content is added, so a message saved for later holds the file name but not
    // up to 5120000 bytes of text.
    const KVXUnicodeString toSave = JoinClientMessage(message);
    if (!bytes && usable) message.Append(content);
    content.clear();

    auto save = [&](const std::string& reason) {
        savedMessages.Append(toSave);
        BS::PutTrace("Message saved...(", reason, ")", 1);
    };

    // Earlier messages are still waiting, so this one joins the end of the list without a
    // connection; sent now, it would reach the server ahead of them.
    if (savedCount != 0) {
        save("Error from client : list of saved message(s) is not empty");
        savedCount = savedMessages.Size();
        return;
    }

    BaseSocket connection;
    ClientMessage answer;
    int n = AskServer(connection, message, answer, serverAddress, serverPort, error, kCommandLog);
    const std::string server = serverName + "," + std::to_string(serverPort);
    if (n < 0) {
        save("Error from client-server : " + error);
    } else if (n == 0) {
        save("Error from client-server : empty message");
    } else if (answer[1] == "HardClose") {
        // From here on the test at the top of this method turns later logs away.
        endState = 1;
        save("Hard close requested by server (" + server + ")...");
        DestroyCommandTrees();
        trace_end_of_client();
    } else if (answer[1] == "BadId") {
        save("Error from client-server : bad id");
    } else if (answer[1] == "NotOk") {
        BS::PutTrace("Error from client-server : unable to transfer log file", 1);
    } else if (answer[1] == "Error from server : command not defined") {
        BS::PutTrace("Error from client-server : command not defined", 1);
    } else if (!bytes && answer[1] == "Ok") {
        // The file goes only after the server has confirmed the text.
        if (deleteAfter) DeleteSentLogFile(file);
    } else if (bytes && answer[1] == "ReadOk") {
        KVXUnicodeString writeError;
        int rc = stream_file(connection, file, writeError);
        if (rc == 0) {
            connection.CloseBaseSocket();
            DeleteSentLogFile(file);
        } else {
            // The server must not take a cut file for a whole one.
            connection.AbortBaseSocket();
            // After a read failure (1) nothing is saved; only a failed write (2) queues the
            // message.
            if (rc == 2) save("Error from client-server : " + writeError);
        }
    } else if (bytes && answer[1] == "Ok") {
        // Nothing is sent and nothing deleted.
    } else {
        save("Error from client-server : message not recognized");
        if (bytes) {
            // With -1 the polling loop asks "GetVersion" again before its next "WhatToDo".
            serverMode = -1;
            BS::PutTrace("Set server mode to (Unknown) due to previous error", 1);
        }
    }
    // The successful raw transfer has closed the socket already, so CloseBaseSocket must bear a
    // second call.
    connection.CloseBaseSocket();
    savedCount = savedMessages.Size();
}

// Returns 1 when the log was delivered whole, and also when no log file is set; otherwise 0.
// Unlike command_log it neither saves the message for later nor deletes the file.
int AgentContext::client_log(bool bytes) {
    if (logFile.empty()) return 1;
    ClientMessage message;
    BuildClientHeader(message);
    message.Append(W(bytes ? "LogClientFull" : "LogClient"));
    // The latest trace lines reach the file first.
    SleepSeconds(1);

    bool usable = true;
    KVXUnicodeString error;
    std::int64_t size = -1;
    if (BS::CheckFile(logFile, error, 0) != 0) {
        BS::PutTrace("Error unable to check file...(", logFile, ") : " + error, 1);
        usable = false;
    } else if ((size = BS::GetSizeOfFileOrDirectory(logFile, error)) < 0) {
        BS::PutTrace("Error unable to get file stat...(", logFile, ")", 1);
        usable = false;
    }
    bool complete = false;
    if (!bytes && usable) {
        std::int64_t count = size;
        bool cut = false;
        if (size > kMaxTextLog) {
            count = kMaxTextLog;
            cut = true;
        }
        // The name is added only after the text was read. If reading fails, nothing has been
        // appended yet and "NoFile" below takes the place of both.
        KVXUnicodeString content;
        if (BS::ConvertBinaryFileToString(logFile, content, count) != 0) {
            BS::PutTrace("Error unable to open file...(", logFile, ")", 1);
            usable = false;
        } else {
            if (cut) BS::PutTrace("Error maximum size of log file reached (5M)", 1);
            complete = !cut;
            message.Append(logFile);
            message.Append(content);
        }
    } else if (usable) {
        message.Append(logFile);
    }
    if (!usable) message.Append(W("NoFile"));

    BaseSocket connection;
    ClientMessage answer;
    int n = AskServer(connection, message, answer, serverAddress, serverPort, error, kClientLog);
    int delivered = 0;
    if (n < 0) {
        BS::PutTrace("Error from client-server : ", error, 1);
    } else if (n == 0) {
        BS::PutTrace("Error from client-server : empty message", 1);
    } else if (answer[1] == "HardClose") {
        BS::PutTrace("Hard close requested by server (", serverName + "," + std::to_string(serverPort), ")...", 1);
    } else if (answer[1] == "BadId") {
        BS::PutTrace("Error from client-server : bad id", 1);
    } else if (answer[1] == "NotOk") {
        BS::PutTrace("Error from client-server : unable to transfer log file", 1);
    } else if (answer[1] == "Ok") {
        // "Ok" alone is not enough: a cut text or a "NoFile" message still gives 0, and so does
        // "Ok" in raw mode, where no bytes were sent.
        delivered = !bytes && complete && usable ? 1 : 0;
    } else if (answer[1] == "ReadOk") {
        // In text mode a "ReadOk" is ignored and the result stays 0.
        if (bytes) {
            KVXUnicodeString writeError;
            int rc = stream_file(connection, logFile, writeError);
            if (rc == 0) {
                delivered = 1;
            } else {
                connection.AbortBaseSocket();
                if (rc == 2) BS::PutTrace("Error from client-server : ", writeError, 1);
            }
        }
    } else {
        BS::PutTrace("Error from client-server : message not recognized", 1);
    }
    connection.CloseBaseSocket();
    return delivered;
}
