// The configuration import's reader of export files and its two importers.
// Reading a text as a stream gives the same keys as its lines one by one
// (no line is lost, the last one included); both importers then walk the
// keys over a throw-away SQLite installation (rolled back after each input),
// so a position read past the key list aborts.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KVXReadCategory.h"
#include "QDMSession.h"

#ifndef QDM_SCHEMA_SQL
#error QDM_SCHEMA_SQL names platform/qdm/schema.sql
#endif

namespace {

// The installation's folder, made once for the run.
const std::string& Installation() {
    static const std::string folder = [] {
        const std::string dir = fuzz_support::Dir().file("installation");
        const std::string schema = testing_support::read_file(QDM_SCHEMA_SQL);
        fuzz_support::Dir().write("installation/QDM.sqlite", "");
        sqlite3* db = nullptr;
        if (sqlite3_open((dir + "/QDM.sqlite").c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_close(db);
        return dir;
    }();
    return folder;
}

// Sets a variable for one input and puts the old value back.
class Env {
public:
    Env(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~Env() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_support::Bytes(data, size);

    KVXReadCategory byLines("fuzz.txt");
    byLines.SetMessages(nullptr);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        const bool ended = end != std::string_view::npos;
        if (!ended) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        byLines.ProcessLine(line);
        at = ended ? end + 1 : end;
    }

    KVXReadCategory reader("fuzz.txt");
    reader.SetMessages(nullptr);
    if (size > 0) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
            ::fmemopen(const_cast<std::uint8_t*>(data), size, "r"), &std::fclose);
        if (!file || !reader.ReadExportStream(file.get())) std::abort();
    }
    if (!(reader.GetKeys() == byLines.GetKeys())) std::abort();

    const Env database("QDM_DATABASE", "sqlite:" + Installation());
    const Env schema("QDM_SCHEMA", "QDM");
    const Env nofail("QDM_FAIL", "");
    KVXReadCategory categories("fuzz.txt");
    categories.SetMessages(nullptr);
    KVXReadCategory objects("fuzz.txt");
    objects.SetMessages(nullptr);
    if (size > 0) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> a(::fmemopen(const_cast<std::uint8_t*>(data), size, "r"),
                                                         &std::fclose);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> b(::fmemopen(const_cast<std::uint8_t*>(data), size, "r"),
                                                         &std::fclose);
        if (!a || !b || !categories.ReadExportStream(a.get()) || !objects.ReadExportStream(b.get())) std::abort();
    }
    categories.ImportCategories();
    objects.ImportConfiguredObjects();
    QDMSession::CloseSession();  // rolls the input's rows back
    return 0;
}
