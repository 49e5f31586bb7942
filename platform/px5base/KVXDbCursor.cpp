/*
 * Runs a statement on the connection's engine and hands out its rows one at a time. Parameters are
 * set first and used up by Start, which rewrites and runs the statement. Open ties the cursor to
 * the caller's buffer, Fetch refills that buffer in blocks, and Deliver copies the current row
 * into the bound variables. The buffer and the variables are held by address and must outlive
 * their use by the cursor.
 */
#include "KVXDbCursor.h"

#include "Engine.h"

KVXDbCursor::KVXDbCursor(KVXDbConnection& connection, const KVXUnicodeString& name, const KVXUnicodeString& option1,
                         const KVXUnicodeString& option2)
    : connection_(connection), name_(name), option1_(option1), option2_(option2) {}

KVXDbCursor::~KVXDbCursor() = default;

void KVXDbCursor::SetParameter(int position, const KVXDbValue& value) {
    if (position < 1 || position > 65535) throw KVXDbInternalError("parameter position out of range");
    // Parameters may be set in any order. Setting position 3 first makes room for three, and
    // positions 1 and 2 stay null until they are set.
    if (params_.size() < static_cast<std::size_t>(position)) params_.resize(static_cast<std::size_t>(position));
    params_[static_cast<std::size_t>(position - 1)] = value;
}

std::unique_ptr<px5base::ResultSet> KVXDbCursor::Start(const std::string& text) {
    // The values are taken out before anything can fail, so a statement that raises leaves none
    // behind for the next one.
    std::vector<KVXDbValue> params;
    params.swap(params_);
    px5base::Engine& engine = connection_.GetEngine();
    const auto sql = px5base::RewriteSql(text, engine.Context());
    // The rewrite may leave nothing to run. That is no error: Open then has no rows and Execute
    // simply returns.
    if (!sql) return nullptr;
    return engine.Run(*sql, params);
}

void KVXDbCursor::Open(KVXDbBuffer& buffer, int fetch_block) {
    Close();
    rows_ = Start(statement_);
    // Set only after Start has succeeded. If it raises, the cursor stays closed and Fetch returns
    // false.
    buffer_ = &buffer;
    buffer_->rows_.clear();
    // A block of zero or less becomes 1, as Fetch would otherwise never read a row.
    fetch_block_ = fetch_block > 0 ? static_cast<std::size_t>(fetch_block) : 1;
    if (rows_) columns_ = rows_->Columns();
}

// Returns the position counted from 1, or 0 when there is no such column. Case is ignored for
// ASCII letters, and of several columns with the same name the first is found.
int KVXDbCursor::FindColumn(const KVXUnicodeString& name) const {
    const std::string wanted = px5base::AsciiUpper(name);
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (px5base::AsciiUpper(columns_[i]) == wanted) return static_cast<int>(i + 1);
    return 0;
}

// Only the addresses are kept, and Deliver writes through them at each Fetch. The type tag
// recorded here is what makes its cast back from the untyped pointer correct, so tag and variable
// must agree.
void KVXDbCursor::Bind(int position, KVXUnicodeString& variable, bool* is_null) {
    bindings_.push_back({position, Binding::Type::Text, &variable, is_null});
}
void KVXDbCursor::Bind(int position, long long& variable, bool* is_null) {
    bindings_.push_back({position, Binding::Type::Integer, &variable, is_null});
}
void KVXDbCursor::Bind(int position, KVXDbBinary& variable, bool* is_null) {
    bindings_.push_back({position, Binding::Type::Binary, &variable, is_null});
}

bool KVXDbCursor::Fetch() {
    if (!buffer_) return false;
    // More rows are read only when the buffer is empty. With a block of 3, seven rows arrive as 3,
    // 3 and 1. The eighth call asks the result set once more, so Next must go on returning false
    // at the end.
    if (buffer_->rows_.empty() && rows_) {
        std::vector<KVXDbValue> row;
        while (buffer_->rows_.size() < fetch_block_ && rows_->Next(row)) buffer_->rows_.push_back(std::move(row));
    }
    if (buffer_->rows_.empty()) return false;
    // The row leaves the buffer before it is delivered. If Deliver raises, GetValue can still read
    // this row, and the next Fetch goes on to the following one.
    current_ = std::move(buffer_->rows_.front());
    buffer_->rows_.pop_front();
    Deliver();
    return true;
}

void KVXDbCursor::Deliver() {
    static const KVXDbValue null_value;
    for (const Binding& b : bindings_) {
        // A binding whose position lies outside the row is treated as null and raises nothing.
        const KVXDbValue& v =
            b.position >= 1 && static_cast<std::size_t>(b.position) <= current_.size() ? current_[static_cast<std::size_t>(b.position - 1)] : null_value;
        if (b.is_null) *b.is_null = v.IsNull();
        switch (b.type) {
        case Binding::Type::Text: *static_cast<KVXUnicodeString*>(b.variable) = KVXUnicodeString(v.AsText()); break;
        case Binding::Type::Integer: {
            // A null sets the variable to 0, so only the null flag tells it from a stored 0. When
            // a value is no integer, the bindings before this one have already been written.
            long long n = 0;
            if (!v.IsNull() && !v.AsInteger(n))
                throw KVXDbInternalError("column " + std::to_string(b.position) + " holds no integer: " + v.Literal());
            *static_cast<long long*>(b.variable) = n;
            break;
        }
        case Binding::Type::Binary: *static_cast<KVXDbBinary*>(b.variable) = v.AsBinary(); break;
        }
    }
}

// Before the first row and after Close the current row is empty, so any position raises. The
// reference refers into the current row and is good only until the next Fetch or Close.
const KVXDbValue& KVXDbCursor::GetValue(int position) const {
    if (position < 1 || static_cast<std::size_t>(position) > current_.size())
        throw KVXDbInternalError("column position " + std::to_string(position) + " out of range");
    return current_[static_cast<std::size_t>(position - 1)];
}

// Bindings, statement text and parameters are kept for a later Open. The buffer is written to
// here, so it must still exist when Close runs, also when Open calls it.
void KVXDbCursor::Close() {
    rows_.reset();
    if (buffer_) buffer_->rows_.clear();
    buffer_ = nullptr;
    columns_.clear();
    current_.clear();
}

void KVXDbCursor::Execute(const KVXUnicodeString& text, int /*control*/) {
    auto rows = Start(text);
    if (!rows) return;
    std::vector<KVXDbValue> row;
    // The rows are read to the end and dropped, so that an error which only shows up while reading
    // still reaches the caller.
    while (rows->Next(row)) {
    }
}

// Clears what an earlier query left in the cursor before setting the new one up. The parameters
// have to be set before Open, which uses them up, and params[0] becomes position 1.
void OpenQuery(KVXDbCursor& cursor, KVXDbBuffer& buffer, int fetch_block, const KVXUnicodeString& statement,
               const std::vector<KVXDbValue>& params) {
    cursor.SetControl(0);
    cursor.SetStatement(statement);
    cursor.ResetWhereColumns();
    cursor.ResetOutputColumns();
    for (std::size_t i = 0; i < params.size(); ++i) cursor.SetParameter(static_cast<int>(i + 1), params[i]);
    cursor.Open(buffer, fetch_block);
}
