// Logons and starts as another user, through PAM.
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BaseProcess.h"
#include "RolloutConfig.h"

namespace {

constexpr const char* kPamService = "rolloutclient";
constexpr const char* kCleanPath = "/usr/local/bin:/usr/bin:/bin";

// Changes ASCII letters only, so the result does not depend on the locale and other bytes compare
// as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Answers every prompt with the password, every message with nothing. The
// answers are allocated with malloc, as PAM frees them.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !responses) return PAM_CONV_ERR;
    const char* password = static_cast<const char*>(data);
    // calloc leaves each answer null with code 0, which is the right reply to a message that is
    // not a prompt.
    auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!out) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            out[i].resp = ::strdup(password ? password : "");
            if (!out[i].resp) {
                // PAM takes nothing over when the conversation fails, so the answers made so far
                // are freed here; those still null are harmless to free.
                for (int j = 0; j < i; ++j) std::free(out[j].resp);
                std::free(out);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name, home, shell;
};

// Looks the login up with the reentrant call and copies the strings out, because the passwd fields
// point into the local buffer, which goes at the return. No entry and a lookup error both give
// nothing.
std::optional<Account> FindAccount(const std::string& login) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw {};
    passwd* found = nullptr;
    // ERANGE means that the entry did not fit. The buffer doubles, for example from 16384 to 32768
    // bytes, and the lookup runs again.
    while (::getpwnam_r(login.c_str(), &pw, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found) return std::nullopt;
    return Account{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
}

// Goes by the effective user id and not the real one, so under a setuid start it names the user
// whose rights apply. It is empty when that id has no account.
std::string EffectiveLogin() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw {};
    passwd* found = nullptr;
    while (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

// Authentication and account check of one login; the open handle on
// success, else nullptr with the error text.
pam_handle_t* Authenticate(const std::string& user, const std::string& password, std::string& error) {
    // The conversation keeps a pointer to the password for the handle's life.
    static thread_local std::string kept;
    // Replaces the password of any earlier call on this thread. A handle that outlives the next
    // call must therefore have had its conversation changed first, as VerifyUser does.
    kept = password;
    const pam_conv conversation{Converse, const_cast<char*>(kept.c_str())};
    pam_handle_t* handle = nullptr;
    int rc = ::pam_start(kPamService, user.c_str(), &conversation, &handle);
    if (rc != PAM_SUCCESS) {
        // pam_start can fail without giving a handle, and pam_strerror needs one, hence the fixed
        // text.
        error = handle ? ::pam_strerror(handle, rc) : "PAM could not start";
        if (handle) ::pam_end(handle, rc);
        return nullptr;
    }
    // The flag refuses accounts that have an empty password.
    rc = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // A correct password is not enough: an expired account passes the step above and is stopped
    // here. The check runs only after a successful authentication, so rc keeps the first failure.
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) {
        // The text is copied while the handle is still open, since pam_end comes next.
        error = ::pam_strerror(handle, rc);
        ::pam_end(handle, rc);
        return nullptr;
    }
    return handle;
}

// Collects the user's group ids, the primary one included, and compares them with the ids of the
// groups named in a comma-separated list. Comparing ids makes two names for one group id equal. An
// empty list matches nobody.
bool InGroupOf(const std::string& user, gid_t primary, const std::string& groupList) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small the call fails and puts the needed number in count. A user in
    // 100 groups fails at 64, then gets room for 164.
    while (::getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) + 64);
        count = static_cast<int>(groups.size());
    }
    // On success count is the number really filled in; without this cut, the unused zero entries
    // would match group id 0.
    groups.resize(static_cast<std::size_t>(count));
    std::size_t at = 0;
    while (at <= groupList.size()) {
        std::size_t end = groupList.find(',', at);
        if (end == std::string::npos) end = groupList.size();
        std::string name = groupList.substr(at, end - at);
        while (!name.empty() && name.front() == ' ') name.erase(name.begin());
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // Steps past the comma. For "wheel, admins" (13 characters) `at` goes 0, 6, 14, and the
        // last value ends the loop.
        at = end + 1;
        if (name.empty()) continue;
        const group* g = ::getgrnam(name.c_str());
        // A name that the system does not know is passed over, so the other groups in the list
        // still count.
        if (!g) continue;
        for (gid_t id : groups)
            if (id == g->gr_gid) return true;
    }
    return false;
}

}  // namespace

void LogonHandle::Close() {
    if (handle_) {
        ::pam_end(static_cast<pam_handle_t*>(handle_), PAM_SUCCESS);
        // Cleared so that a second Close, or the destructor after an explicit one, does not end
        // the same PAM handle twice.
        handle_ = nullptr;
    }
}

// `CORP\anna` gives `anna`, and a login without a backslash comes back whole.
std::string UnixLoginOf(std::string_view login) {
    const auto slash = login.rfind('\\');
    return std::string(slash == std::string_view::npos ? login : login.substr(slash + 1));
}

int BaseProcess::VerifyUser(LogonHandle& token, const KVXUnicodeString& login, const KVXUnicodeString& password) {
    lastError_.clear();
    std::string error;
    pam_handle_t* handle = Authenticate(UnixLoginOf(login), password, error);
    if (!handle) {
        lastError_ = KVXUnicodeString(error);
        return 1;
    }
    // The conversation's password lives on this thread; the logon may be
    // used on another one (to start a process), where nothing is answered.
    static const pam_conv silent{Converse, nullptr};
    ::pam_set_item(handle, PAM_CONV, &silent);
    // Reset closes any logon that the token held before, and from here on the token owns the
    // handle.
    token.Reset(handle);
    return 0;
}

int BaseProcess::VerifyUserAdmin(LogonHandle& token, const KVXUnicodeString& login,
                                 const KVXUnicodeString& password) {
    if (VerifyUser(token, login, password) != 0) return 1;
    const std::string user = UnixLoginOf(login);
    const auto account = FindAccount(user);
    // Root passes on its user id alone, without the configuration being loaded. The configuration
    // is read again at each check, so a changed group list applies to the next logon.
    if (account && (account->uid == 0 || InGroupOf(user, account->gid, LoadRolloutConfig().adminGroups))) return 0;
    // The password was right, so the token is open at this point; closing it keeps a refused
    // user's logon out of the caller's hands.
    token.Close();
    lastError_ = "Error user is not an administrator";
    return 1;
}

int BaseProcess::IsSameUser(const KVXUnicodeString& login, KVXUnicodeString& callingUser) {
    callingUser = KVXUnicodeString(EffectiveLogin());
    const std::string lower = Lower(login);
    // Tested on the full login first, because UnixLoginOf would reduce this name to "system", an
    // ordinary login. callingUser is already set by then, whatever the answer.
    if (lower == "nt authority\\system") return ::geteuid() == 0 ? 1 : 0;
    // An unknown effective login matches nothing, not even an empty login.
    return !callingUser.empty() && Lower(UnixLoginOf(login)) == Lower(callingUser) ? 1 : 0;
}

int BaseProcess::GetUserLogin(KVXUnicodeString& login) {
    login = KVXUnicodeString(EffectiveLogin());
    return login.empty() ? 0 : 1;
}

int BaseProcess::StartBaseProcessUser(const KVXUnicodeString& commandLine, const KVXUnicodeString& login,
                                      const KVXUnicodeString& password, const std::vector<const BaseSocket*>&,
                                      int) {
    lastError_.clear();
    // Checked before the password, so a caller without root gets this message and no PAM attempt
    // is made.
    if (::geteuid() != 0) {
        lastError_ = "Error starting a process as another user needs root privileges";
        return 1;
    }
    const std::string user = UnixLoginOf(login);
    std::string error;
    pam_handle_t* handle = Authenticate(user, password, error);
    if (!handle) {
        lastError_ = KVXUnicodeString(error);
        return 1;
    }
    // The local owner ends the PAM session handle when this method returns, on success and on
    // failure alike.
    LogonHandle logon;
    logon.Reset(handle);
    return start_logged_on(commandLine, logon, user);
}

int BaseProcess::StartBaseProcessUser(const KVXUnicodeString& commandLine, LogonHandle& logon,
                                      const KVXUnicodeString& login, const std::vector<const BaseSocket*>&) {
    lastError_.clear();
    if (::geteuid() != 0) {
        // The caller's logon is used up even when nothing is started, so a retry needs a new
        // VerifyUser.
        logon.Close();
        lastError_ = "Error starting a process as another user needs root privileges";
        return 1;
    }
    if (!logon.IsOpen()) {
        lastError_ = "Error no logon for the start as another user";
        return 1;
    }
    const int rc = start_logged_on(commandLine, logon, UnixLoginOf(login));
    logon.Close();
    return rc;
}

// Shared last part of both user starts. The logon must be open and authenticated; it stays open
// here, and the callers close it. The credentials are established before the start and deleted on
// each path that follows their success.
int BaseProcess::start_logged_on(const KVXUnicodeString& commandLine, LogonHandle& logon, const std::string& user) {
    auto* handle = static_cast<pam_handle_t*>(logon.Get());
    const auto account = FindAccount(user);
    if (!account) {
        lastError_ = KVXUnicodeString("Error unknown user (" + user + ")");
        return 1;
    }
    int rc = ::pam_setcred(handle, PAM_ESTABLISH_CRED);
    if (rc != PAM_SUCCESS) {
        lastError_ = KVXUnicodeString(::pam_strerror(handle, rc));
        return 1;
    }
    auto runAs = base::run_as_user(account->name);
    if (!runAs) {
        lastError_ = KVXUnicodeString("Error unknown user (" + user + ")");
        ::pam_setcred(handle, PAM_DELETE_CRED);
        return 1;
    }
    std::string home = account->home;
    struct stat st {};
    // A missing home folder, or one that is not a folder, must not stop the start, as it also
    // becomes the working directory.
    if (home.empty() || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) home = "/";
    std::vector<std::string> env = {"HOME=" + home, "USER=" + account->name, "LOGNAME=" + account->name,
                                    "SHELL=" + (account->shell.empty() ? std::string("/bin/sh") : account->shell),
                                    std::string("PATH=") + kCleanPath};
    // rfind with position 0 can match only at the very start, so this is a prefix test:
    // "ROLLOUT_X=1" is passed on, "MY_ROLLOUT_X=1" is not.
    for (const auto& e : base::current_environment())
        if (e.rfind("ROLLOUTMANAGER_", 0) == 0 || e.rfind("ROLLOUT_", 0) == 0) env.push_back(e);
    // The result is kept while the credentials are deleted, so that this happens whether or not
    // the program started. start sets lastError_ itself on failure.
    const int result = start(commandLine, *runAs, std::move(env), home);
    ::pam_setcred(handle, PAM_DELETE_CRED);
    return result;
}

int BaseProcess::StartBaseProcessUserDisplay(const KVXUnicodeString& commandLine, const KVXUnicodeString& login,
                                             const KVXUnicodeString& password,
                                             const std::vector<const BaseSocket*>& sockets, int unused1, int) {
    return StartBaseProcessUser(commandLine, login, password, sockets, unused1);
}
