/*
 * Converts version messages between a message stream and vm_message records; vm_register hands the
 * two directions to the message layer. vm_input reads version and subtype, then fills a single
 * heap block: the record, for a request the array of names, and behind them the strings that the
 * record points to. One mem_free therefore releases a whole message. vm_output writes the same
 * layout back, so read_fields and write_fields must name the same fields in the same order.
 * vm_data_head builds the start of a data message without a stream.
 */
#include "QRNFCSMessage.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "ByteOrder.h"
#include "qrnbasic.h"

// Messages are released with mem_free alone, and no destructor is run.
static_assert(std::is_trivially_destructible_v<vm_message>);
static_assert(offsetof(vm_message, type) == 0, "the message type is the first word");
// read_request puts an array of pointers directly behind the record, and this keeps that place
// aligned for them.
static_assert(alignof(vm_message) >= alignof(char*));

namespace {

constexpr const char* kTrace = "vm";

// Reads the fields of one message into a record of the block, copying strings
// into the area behind it.
class Reader {
public:
    Reader(msg_stream* s, char* area) : s_(s), cursor_(area) {}

    // Success becomes true, so that read_fields can chain the reads with && and stop at the first
    // that fails.
    bool i32(int32_t& v) { return msg_int_get(s_, &v) == 0; }
    bool u32(uint32_t& v) { return msg_unsigned_get(s_, &v) == 0; }
    bool str(const char*& v, int32_t max = VM_STRING_MAX) {
        char* start = cursor_;
        char* field = nullptr;
        if (msg_string_get(s_, &cursor_, &field) < 0) return false;
        // The cursor moves past the characters and their zero byte: "abc" moves it by 4, which
        // gives a length of 3.
        const ptrdiff_t n = cursor_ - start - 1;
        if (n > max) {
            err_prog(__FILE__, __LINE__, "Version message string of %td bytes (at most %d)", n, max);
            return false;
        }
        // Every string is a text: one with a zero byte inside would be read
        // shorter than it came.
        if (std::memchr(field, 0, static_cast<size_t>(n))) {
            err_prog(__FILE__, __LINE__, "Version message string with a zero byte");
            return false;
        }
        v = field;
        return true;
    }
    // For raw bytes whose length was read before. Zero bytes are allowed here, unlike in str, so
    // the reader of the field must go by the length.
    bool text(const char*& v, int32_t length) {
        char* field = nullptr;
        if (msg_text_get(s_, length, &cursor_, &field) < 0) return false;
        v = field;
        return true;
    }

private:
    msg_stream* s_;
    char* cursor_;
};

// Fills the member that belongs to m->subtype. On false the record may be partly filled, and
// vm_input frees it.
bool read_fields(vm_message* m, Reader& r) {
    switch (m->subtype) {
    case VM_ADMIN:
        return r.i32(m->admin.operation) && r.str(m->admin.text, VM_TEXT_MAX);
    case VM_CONTEXT: {
        auto& c = m->context;
        return r.str(c.host) && r.str(c.system) && r.str(c.user) && r.i32(c.pid) && r.u32(c.admin);
    }
    case VM_DATA: {
        auto& d = m->data;
        // The order matters: length is read first and tested for a negative value before it is
        // used to take the bytes.
        return r.i32(d.size) && r.i32(d.length) && r.u32(d.last) && d.length >= 0 && r.text(d.bytes, d.length);
    }
    case VM_ELEMENT:
        return r.str(m->element.element) && r.str(m->element.directory) && r.str(m->element.archive);
    case VM_HEADER: {
        auto& h = m->header;
        return r.str(h.content) && r.str(h.element) && r.u32(h.binary) && r.u32(h.size) && r.u32(h.time);
    }
    case VM_VERSION:
        return r.i32(m->version.version);
    case VM_RESOURCES: {
        auto& x = m->resources;
        return r.i32(x.shm_total) && r.i32(x.shm_free) && r.i32(x.data_total) && r.i32(x.data_free) &&
               r.i32(x.files_total) && r.i32(x.files_free);
    }
    case VM_STATE:
        return r.u32(m->state.stopping) && r.u32(m->state.locked);
    case VM_STATUS:
        return r.i32(m->status.status) && r.str(m->status.text);
    case VM_TASK: {
        auto& t = m->task;
        return r.i32(t.task_id) && r.i32(t.task_state) && r.i32(t.trans_state) && r.u32(t.elapsed) &&
               r.str(t.host) && r.str(t.system) && r.str(t.user) && r.i32(t.pid);
    }
    case VM_TRANSACTION:
        return r.i32(m->transaction.operation) && r.str(m->transaction.name);
    case VM_VERSION_RECORD: {
        auto& v = m->version_record;
        return r.str(v.content) && r.str(v.directory) && r.str(v.archive) && r.u32(v.flags) && r.i32(v.offset) &&
               r.i32(v.size) && r.i32(v.compressed) && r.u32(v.time);
    }
    // Also reached by VM_REQUEST, which vm_input sends to read_request instead.
    default:
        return false;
    }
}

// A new record in a block with `extra` bytes behind it.
vm_message* new_message(int32_t subtype, size_t extra) {
    void* block = mem_alloc(sizeof(vm_message) + extra);
    if (!block) {
        err_prog(__FILE__, __LINE__, "Not enough memory for a version message (%zu bytes)", sizeof(vm_message) + extra);
        return nullptr;
    }
    // The record is constructed at the start of the block, so the pointer to it is also the one to
    // give to mem_free.
    auto* m = new (block) vm_message();
    m->subtype = subtype;
    return m;
}

// A request: the count decides the size of the names array, so it is read
// before the block is allocated. Every name takes at least its 4-byte length
// in the frame; a count beyond that cannot be meant.
vm_message* read_request(int32_t area_size, msg_stream* s) {
    int32_t kind = 0, count = 0;
    if (msg_int_get(s, &kind) < 0 || msg_int_get(s, &count) < 0) return nullptr;
    // A count of zero or less means no names, though request.count keeps the number as it came.
    // The 64-bit type keeps names + 1 from overflowing.
    const int64_t names = count < 1 ? 0 : count;
    // With 40 bytes of area at most 10 names pass. The test comes before the allocation, so a huge
    // count cannot ask for a huge block.
    if (names > area_size / 4) {
        err_prog(__FILE__, __LINE__, "Version message request of %d names in %d bytes", count, area_size);
        return nullptr;
    }
    // One more entry for the null pointer that ends the array. With 8-byte pointers 3 names take
    // 32 bytes, and the strings start right behind those.
    const size_t array = static_cast<size_t>(names + 1) * sizeof(char*);
    vm_message* m = new_message(VM_REQUEST, array + static_cast<size_t>(area_size));
    if (!m) return nullptr;
    m->request.kind = kind;
    m->request.count = count;
    m->request.names = reinterpret_cast<char**>(m + 1);
    Reader r(s, reinterpret_cast<char*>(m + 1) + array);
    for (int64_t i = 0; i < names; ++i) {
        const char* name = nullptr;
        if (!r.str(name)) {
            // Frees the names read so far as well, as they lie in the same block.
            mem_free(m);
            return nullptr;
        }
        m->request.names[i] = const_cast<char*>(name);
    }
    m->request.names[names] = nullptr;
    return m;
}

// Writes fields in a chain and remembers whether one of them failed. A failure does not stop the
// chain: later puts are still made, but good() stays false, so one test at the end is enough.
class Writer {
public:
    explicit Writer(msg_stream* s) : s_(s) {}
    Writer& i32(int32_t v) { return ok(msg_int_put(v, s_)); }
    Writer& u32(uint32_t v) { return ok(msg_unsigned_put(v, s_)); }
    Writer& str(const char* v) { return ok(msg_string_put(v, s_)); }
    Writer& text(const char* v, int32_t length) { return ok(msg_text_put(v, length, s_)); }
    bool good() const { return good_; }

private:
    Writer& ok(int rc) {
        if (good_ && rc < 0) good_ = false;
        return *this;
    }
    msg_stream* s_;
    bool good_ = true;
};

bool write_fields(const vm_message* m, Writer& w) {
    switch (m->subtype) {
    case VM_ADMIN:
        return w.i32(m->admin.operation).str(m->admin.text).good();
    case VM_CONTEXT: {
        const auto& c = m->context;
        return w.str(c.host).str(c.system).str(c.user).i32(c.pid).u32(c.admin).good();
    }
    case VM_DATA: {
        const auto& d = m->data;
        return w.i32(d.size).i32(d.length).u32(d.last).text(d.bytes, d.length).good();
    }
    case VM_ELEMENT:
        return w.str(m->element.element).str(m->element.directory).str(m->element.archive).good();
    case VM_HEADER: {
        const auto& h = m->header;
        return w.str(h.content).str(h.element).u32(h.binary).u32(h.size).u32(h.time).good();
    }
    case VM_VERSION:
        return w.i32(m->version.version).good();
    case VM_REQUEST: {
        const auto& q = m->request;
        w.i32(q.kind).i32(q.count);
        // A null array is accepted only when there is nothing to write. Kind and count are already
        // in the stream here, so after a failure what was written is not a whole message.
        if (q.count > 0 && !q.names) return false;
        for (int32_t i = 0; i < q.count; ++i) w.str(q.names[i]);
        return w.good();
    }
    case VM_RESOURCES: {
        const auto& x = m->resources;
        return w.i32(x.shm_total).i32(x.shm_free).i32(x.data_total).i32(x.data_free).i32(x.files_total)
            .i32(x.files_free).good();
    }
    case VM_STATE:
        return w.u32(m->state.stopping).u32(m->state.locked).good();
    case VM_STATUS:
        return w.i32(m->status.status).str(m->status.text).good();
    case VM_TASK: {
        const auto& t = m->task;
        return w.i32(t.task_id).i32(t.task_state).i32(t.trans_state).u32(t.elapsed).str(t.host).str(t.system)
            .str(t.user).i32(t.pid).good();
    }
    case VM_TRANSACTION:
        return w.i32(m->transaction.operation).str(m->transaction.name).good();
    case VM_VERSION_RECORD: {
        const auto& v = m->version_record;
        return w.str(v.content).str(v.directory).str(v.archive).u32(v.flags).i32(v.offset).i32(v.size)
            .i32(v.compressed).u32(v.time).good();
    }
    default:
        return false;
    }
}

}  // namespace

int vm_register() { return msg_register(VM_MESSAGE_TYPE, vm_input, vm_output); }

void* vm_input(int32_t area_size, msg_stream* stream) {
    int32_t version = 0, subtype = 0;
    if (msg_int_get(stream, &version) < 0) return nullptr;
    // Tested before the subtype is read, since what follows is only understood for this version of
    // the message set.
    if (version != VM_SET_VERSION) {
        fcs_error(__FILE__, __LINE__, FCS_VERSION);
        return nullptr;
    }
    if (msg_int_get(stream, &subtype) < 0) return nullptr;
    trc_print(kTrace, "vm_input version %d subtype %d\n", version, subtype);
    if (subtype < 0 || subtype >= VM_SUBTYPE_COUNT) return nullptr;
    // Must come before the casts to size_t, where a negative size would turn into a huge one.
    if (area_size < 0) return nullptr;
    // A request needs its count before the block can be sized, so it has its own reader.
    if (subtype == VM_REQUEST) return read_request(area_size, stream);
    vm_message* m = new_message(subtype, static_cast<size_t>(area_size));
    if (!m) return nullptr;
    Reader r(stream, reinterpret_cast<char*>(m + 1));
    if (!read_fields(m, r)) {
        mem_free(m);
        return nullptr;
    }
    return m;
}

int vm_output(const void* message, msg_stream* stream) {
    const auto* m = static_cast<const vm_message*>(message);
    if (!m) return -1;
    if (msg_int_put(VM_SET_VERSION, stream) < 0 || msg_int_put(m->subtype, stream) < 0) return -1;
    Writer w(stream);
    return write_fields(m, w) ? 0 : -1;
}

// The first word of a frame does not count its own 4 bytes, so the longest data with the other 24
// bytes of the head exactly fills the largest frame.
static_assert(VM_DATA_LENGTH_MAX + (VM_DATA_HEAD - 4) == MSG_FRAME_MAX);

// Writes the 28 bytes that come before the data: frame length, message type, then the fields in
// the order vm_output gives them. A length of 100 gives a first word of 24 + 100 = 124. The caller
// provides the room and sends exactly `length` bytes afterwards; a change to the VM_DATA fields
// has to be made here too.
void vm_data_head(unsigned char* head, int32_t size, int32_t length, uint32_t last) {
    const uint32_t words[] = {static_cast<uint32_t>(VM_DATA_HEAD - 4) + static_cast<uint32_t>(length),
                              static_cast<uint32_t>(VM_MESSAGE_TYPE),
                              static_cast<uint32_t>(VM_SET_VERSION),
                              static_cast<uint32_t>(VM_DATA),
                              static_cast<uint32_t>(size),
                              static_cast<uint32_t>(length),
                              last};
    static_assert(sizeof words == VM_DATA_HEAD);
    for (const uint32_t w : words) {
        // Each word goes out with its high byte first, whatever the byte order of the machine.
        base::store_u32be(head, w);
        head += 4;
    }
}

// Takes the caller's file and line, so the record names the place where the error was found.
// FCS_VERSION has texts in the catalogue; another number is reported as a program error.
void fcs_error(const char* file, int line, int number) {
    trc_print("fcs_error", "fcs_error \"%s\" %d: error %d\n", file, line, number);
    if (number == FCS_VERSION) {
        err_msg("QRNFCS", ERR_PART_CONTEXT, "VERSION", nullptr);
        err_msg("QRNFCS", ERR_PART_ERROR, "VERSION", nullptr);
        err_msg("QRNFCS", ERR_PART_ADVICE, "VERSION", nullptr);
        err_msg_record(file, line, ERR_ERROR);
        return;
    }
    err_prog(file, line, "Unexpected error identifier (%d)\n", number);
}
