// Owners for SQLite's connection and statements, and a transaction guard.
// Values only ever reach SQL as bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace fleet::sqlite {

struct CloseDb
{
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

inline std::string errorText(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

class Statement
{
public:
    // The statement, or nullopt with `error` set.
    static std::optional<Statement> prepare(sqlite3* db, std::string_view sql, std::string& error)
    {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
            error = errorText(db);
            sqlite3_finalize(raw);
            return std::nullopt;
        }
        return Statement(raw);
    }

    bool bind(int index, std::string_view text)
    {
        // An empty view may carry no pointer, and a null pointer would bind NULL.
        const char* data = text.empty() ? "" : text.data();
        return sqlite3_bind_text64(m_stmt.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
            == SQLITE_OK;
    }
    bool bind(int index, std::int64_t value)
    {
        return sqlite3_bind_int64(m_stmt.get(), index, value) == SQLITE_OK;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(m_stmt.get()); }

    std::string text(int column) const
    {
        const auto* data = sqlite3_column_text(m_stmt.get(), column);
        const int size = sqlite3_column_bytes(m_stmt.get(), column);
        return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
                    : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt.get(), column); }

private:
    struct Finalize
    {
        void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
    };
    explicit Statement(sqlite3_stmt* stmt)
        : m_stmt(stmt)
    {
    }
    std::unique_ptr<sqlite3_stmt, Finalize> m_stmt;
};

// BEGIN IMMEDIATE takes the write lock at once, so a busy database is waited
// for (within the busy timeout) before anything is read; rolled back unless
// committed.
class Transaction
{
public:
    explicit Transaction(sqlite3* db)
        : m_db(db)
    {
    }
    ~Transaction()
    {
        if (m_open)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begin(std::string& error) { return run("BEGIN IMMEDIATE", error, true); }
    bool commit(std::string& error) { return run("COMMIT", error, false); }

private:
    bool run(const char* sql, std::string& error, bool opens)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = errorText(m_db);
            return false;
        }
        m_open = opens;
        return true;
    }

    sqlite3* m_db;
    bool m_open = false;
};

} // namespace fleet::sqlite
