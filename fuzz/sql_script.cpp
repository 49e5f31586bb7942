// The database layer's reading of SQL text: the tokenizer, the rewrites for
// both engines, the numbering of placeholders and the script splitter of
// kvxsqlreplay. Tokens give the text back; every order of a script is a piece
// of it; rewriting never fails on any text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KVXDbRewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string back;
    for (const auto& t : px5base::TokenizeSql(text)) {
        if (t.text.empty()) std::abort();
        back += t.text;
    }
    if (back != text) std::abort();
    for (const auto engine : {px5base::EngineKind::Sqlite, px5base::EngineKind::Postgres}) {
        px5base::RewriteContext context{engine, {"O", "It's \"x\""}};
        (void)px5base::RewriteSql(text, context);
    }
    int count = 0;
    (void)px5base::NumberPlaceholders(text, count);
    (void)px5base::IsBlankSql(text);
    int last_line = 0;
    for (const auto& order : px5base::SplitSqlScript(text)) {
        if (order.line < last_line || order.text.empty()) std::abort();
        if (text.find(order.text) == std::string_view::npos) std::abort();
        last_line = order.line;
    }
    return 0;
}
