// The server operations: what a client connection's protocol handlers call
// to do the client's work on the store. A connection is a client task
// (srv_connect) that runs the protocol (version_main) against
// srv_operations_table; its transaction, if any, is finished when it ends.
//
// Administration requests (abort, lock, shutdown, saves, the listings) are
// accepted only from the peers the server allows for them: loopback peers
// unless srv_set_admin_addresses named others. Data operations are open to
// every peer.
#pragma once

#include <cstdint>
#include <string>

struct srv_operations;
struct task_record;
struct ver_record;

extern const srv_operations srv_operations_table;

// Accepts one connection from the listen queue: it waits for a task, or is
// turned away at once (its peer holds its cap of tasks with those it has
// waiting, or more connections wait than there are tasks and its peer has
// the most of them waiting). 0, or -1 when the accept failed (reported).
int srv_connect(int listener);
// Whether a connection waits for a task.
bool srv_waiting();
// Gives the next waiting connection its task: the peer holding the fewest
// tasks first. A connection whose client has gone is closed without one,
// and one that has waited past the idle limit is turned away. 0, or -1 when
// it got none (reported).
int srv_serve_waiting();
// Closes every connection that waits for a task.
void srv_turn_away_waiting();
int srv_disconnect(task_record* task, void* argument);
int version_main(task_record* task);

// Peers allowed to administer: a comma-separated list of IPv4 or IPv6
// addresses; null or empty: loopback only (127.0.0.0/8 and ::1). -1 on a bad
// list (reported).
int srv_set_admin_addresses(const char* list);
// Whether a peer ("address:port" or an address) may administer.
bool srv_admin_peer_allowed(const char* peer);
// The folder incremental saves are confined to (null or empty: "saves" inside
// the data directory). Made with mode 0700 when a save needs it.
void srv_set_save_dir(const char* dir);
// Checks the save folder (made when missing): owned by the server's user and
// writable by nobody else; one given by srv_set_save_dir must not be the data
// or files directory or lie inside them. Its real path, or -1 (reported).
int srv_save_dir_check(std::string* real_dir = nullptr);
// The full path an incremental save named `text` is written to, or -1 with
// the refusal reported: a bare name, or a path whose parent folder really
// lies inside the save folder; no "..", not the data or files directory, not
// a folder. Nothing is created: the writer writes a new file and renames it
// over this path.
int srv_save_target(const char* text, std::string& path);

// How long a client connection may stay silent (between requests, or between
// the messages of one) before it is closed as a lost client; milliseconds.
void srv_set_idle_timeout_ms(int ms);
// How long one message may take to arrive whole, counted from its first
// byte; milliseconds (30 s unless set).
void srv_set_message_timeout_ms(int ms);
// The client tasks are shared among the peers. A peer is its address; on a
// loopback address, the local user owning the connecting socket alone,
// whatever address it uses. While tasks are free, a peer holds at most this
// share of them, in percent (1 to 100; -1 for another value, which changes
// nothing). When every task is taken, a newcomer takes the task of the peer
// holding the most above its fair share (the tasks divided by the peers
// holding them): that peer's least active connection, however busy (idle the
// longest, else the message waiting longest to be whole, else the request
// at work whose last message came longest ago), is shut down and its task
// ends. A peer at or below its fair share keeps its tasks.
inline constexpr int PEER_SHARE_DEFAULT = 50;
int srv_set_peer_share(int percent);

// Operations of the table (slot order of srv_operations).
int srv_admin_proc(task_record* task, int operation, const char* text);
int srv_context_proc(task_record* task, const char* host, const char* system, const char* user, int32_t pid,
                     uint32_t admin);
int srv_delete(task_record* task, int count, char** names);
int srv_get(task_record* task, int count, char** names);
int srv_put(task_record* task, int count, char** names);
int srv_stat(task_record* task, int count, char** names);
int srv_status_proc(task_record* task, int client_status);
// The ident the task's last put was refused for as stored already, or null.
const char* srv_put_refusal(task_record* task);
int put_clean(task_record* task, int current_item, int in_item);

// Path of the folder that holds a version's archive: the incoming directory
// for a new version, else the files directory and the version's directory.
// The record's folder and archive name are checked first (ver_fields_check):
// fields the store never writes are reported as a damaged table and give an
// empty path.
std::string srv_archive_dir(const ver_record* version);

// Marks a version deleted in both copies of its record, as the verified walk
// of its archive proves them, before any table forgets it (a delete answered
// as done has its marks on the disk). `version` is the table's record (or a
// transaction's copy of it): the record proven at its offset must name that
// version with that size. `apply` 0 only checks that the mark can be made.
// A record marked in both copies already needs nothing. 0, or -1 with the
// failure reported: where the archive's records cannot prove the version
// there, as a damaged store naming the archive, the version and -repair, and
// nothing is written.
int srv_mark_deleted(const ver_record* version, int apply);
