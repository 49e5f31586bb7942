// SQL cursors on a connection: one statement with "?" placeholders and bound
// parameter values, its rows read in blocks into a buffer and handed to bound
// variables, or one order run without a result.
//
// A query:
//   KVXDbCursor cursor(connection, "", "", "");
//   cursor.SetControl(0);
//   cursor.SetStatement("SELECT A, B FROM \"O\".T WHERE C = ?");
//   cursor.ResetWhereColumns();
//   cursor.ResetOutputColumns();
//   cursor.SetParameter(1, value);
//   KVXDbBuffer buffer;
//   cursor.Open(buffer, 200);
//   int a = cursor.FindColumn("A");          // 0: no such column
//   cursor.Bind(a, text, &is_null);
//   while (cursor.Fetch()) …
//   cursor.Close();
// Parameters set apply to the next Open or Execute, and are cleared by it.
// Every database error raises KVXDbInternalError.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "KVXDbConnection.h"
#include "KVXDbValue.h"

namespace px5base {
class ResultSet;
}

// The rows fetched from the engine and not yet handed out.
class KVXDbBuffer {
public:
    std::size_t GetRowCount() const noexcept { return rows_.size(); }

private:
    friend class KVXDbCursor;
    std::deque<std::vector<KVXDbValue>> rows_;
};

class KVXDbCursor {
public:
    // The three texts (cursor name, and two of the engine's options) are
    // kept and unused.
    KVXDbCursor(KVXDbConnection& connection, const KVXUnicodeString& name, const KVXUnicodeString& option1,
                const KVXUnicodeString& option2);
    ~KVXDbCursor();
    KVXDbCursor(const KVXDbCursor&) = delete;
    KVXDbCursor& operator=(const KVXDbCursor&) = delete;

    void SetControl(int control) noexcept { control_ = control; }
    int GetControl() const noexcept { return control_; }

    // The whole statement of the next Open.
    void SetStatement(const KVXUnicodeString& statement) { statement_ = statement; }
    const KVXUnicodeString& GetStatement() const noexcept { return statement_; }
    // Clears the parameter values.
    void ResetWhereColumns() { params_.clear(); }
    // Clears the bindings of result columns.
    void ResetOutputColumns() { bindings_.clear(); }

    // The value of placeholder `position` (from 1).
    void SetParameter(int position, const KVXDbValue& value);
    void SetParameter(int position, const KVXUnicodeString& value) { SetParameter(position, KVXDbValue::Text(value)); }
    void SetParameter(int position, const char* value) { SetParameter(position, KVXDbValue::Text(value)); }
    void SetParameter(int position, long long value) { SetParameter(position, KVXDbValue::Integer(value)); }
    void SetParameter(int position, int value) { SetParameter(position, KVXDbValue::Integer(value)); }
    void SetParameter(int position, const KVXDbBinary& value) { SetParameter(position, KVXDbValue::Binary(value)); }

    // Runs the statement; its rows are read `fetch_block` at a time into
    // `buffer`, which must outlive the cursor's Close.
    void Open(KVXDbBuffer& buffer, int fetch_block);
    // The position (from 1) of a result column, matched without regard to
    // case (PostgreSQL folds AS METADATA to metadata); 0 when missing.
    int FindColumn(const KVXUnicodeString& name) const;
    int GetColumnCount() const noexcept { return static_cast<int>(columns_.size()); }

    // Binds result column `position` to a variable, filled by each Fetch;
    // `is_null`, when given, tells a NULL (the variable is then empty: "", 0,
    // a binary of length 0).
    void Bind(int position, KVXUnicodeString& variable, bool* is_null = nullptr);
    void Bind(int position, long long& variable, bool* is_null = nullptr);
    void Bind(int position, KVXDbBinary& variable, bool* is_null = nullptr);

    // The next row into the bound variables; false after the last.
    bool Fetch();
    // The value of column `position` (from 1) of the row last fetched.
    const KVXDbValue& GetValue(int position) const;
    void Close();

    // Runs one order (with the parameters set); any rows are read and
    // dropped. `control` is the engine's option, unused.
    void Execute(const KVXUnicodeString& text, int control = 0);

private:
    struct Binding {
        int position;
        enum class Type { Text, Integer, Binary } type;
        void* variable;
        bool* is_null;
    };
    std::unique_ptr<px5base::ResultSet> Start(const std::string& text);
    void Deliver();

    KVXDbConnection& connection_;
    KVXUnicodeString name_, option1_, option2_;
    int control_ = 0;
    KVXUnicodeString statement_;
    std::vector<KVXDbValue> params_;
    std::vector<Binding> bindings_;
    std::vector<std::string> columns_;
    std::unique_ptr<px5base::ResultSet> rows_;
    KVXDbBuffer* buffer_ = nullptr;
    std::size_t fetch_block_ = 1;
    std::vector<KVXDbValue> current_;
};

// The whole query protocol in one call: control 0, `statement` with
// `params` bound from position 1, no where or output columns, rows read
// `fetch_block` at a time into `buffer`.
void OpenQuery(KVXDbCursor& cursor, KVXDbBuffer& buffer, int fetch_block, const KVXUnicodeString& statement,
               const std::vector<KVXDbValue>& params = {});
