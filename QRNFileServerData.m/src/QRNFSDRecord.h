// What the version and element records have in common on top of the table:
// the storage directory and archive name at the head of their data, and the
// lookup and walk that turn table data back into a record.
#pragma once

#include "QRNFSDTable.h"

#include <cstdint>
#include <cstring>

namespace fsd_table {

// Bytes 0-6 hold the directory, 7-15 the archive name, each zero-padded.
template <class Record>
void put_dir_name(const Record* r, uint8_t* data) {
    char dir[sizeof r->dir];
    char name[sizeof r->name];
    put_text(dir, sizeof dir, r->dir);
    put_text(name, sizeof name, r->name);
    std::memcpy(data, dir, sizeof dir);
    std::memcpy(data + 7, name, sizeof name);
}

template <class Record>
void get_dir_name(Record* r, const uint8_t* data) {
    std::memcpy(r->dir, data, sizeof r->dir);
    r->dir[sizeof r->dir - 1] = '\0';
    std::memcpy(r->name, data + 7, sizeof r->name);
    r->name[sizeof r->name - 1] = '\0';
}

// *record is null when the identifier is not in the table. `make(id)` gives a
// fresh record (null on failure, already reported), `decode` fills it in.
template <int DataSize, class Record, class Make, class Decode>
int lookup_record(Table& t, const char* id, Record** record, Make make, Decode decode) {
    *record = nullptr;
    uint8_t data[DataSize];
    int found = 0;
    if (lookup(t, id, data, &found) != 0) return -1;
    if (!found) return 0;
    Record* r = make(id);
    if (!r) return -1;
    decode(r, data);
    *record = r;
    return 0;
}

// Calls fn(record, user) for every entry, reusing one record `scratch` that
// the caller made and frees.
template <class Record, void (*Decode)(Record*, const uint8_t*)>
int walk_records(Table& t, int (*fn)(Record*, void*), void* user, Record* scratch) {
    struct State {
        int (*fn)(Record*, void*);
        void* user;
        Record* record;
    } s{fn, user, scratch};
    return walk(
        t,
        [](const char* id, const uint8_t* data, void* u) {
            auto* st = static_cast<State*>(u);
            std::memcpy(st->record->id, id, sizeof st->record->id);
            Decode(st->record, data);
            return st->fn(st->record, st->user);
        },
        &s);
}

}  // namespace fsd_table
