/*
 * Keeps the record of printer update attempts in an SQLite database and reads it back. A writer
 * comes in through History::open, which makes the folders, takes the lock file, opens the
 * connection, sets the journal mode and migrates, in that order; openReadOnly takes no lock and
 * leaves the schema alone. An attempt then goes through beginAttempt, updateStep and
 * finishAttempt, and a row can be changed only while its outcome is 'in-progress'. The methods
 * that run SQL hold the Impl mutex and go through its change or select; the Impl helpers do not
 * lock, so they count on their caller for that.
 */
#include "fleet/History.h"

#include "Sqlite.h"
#include "fleet/JsonText.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <platform/UniqueFd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fleet {

namespace {

// Schema versions, oldest first. A database is brought to the last one by
// running each newer step in order, all in one transaction. A released
// step is never edited; a change is a new step at the end.
//
// 1: one row per attempt. Times are UTC ISO 8601 texts (they sort as they
//    read); ended_at is NULL while open and for an interrupted attempt.
//    The outcome and step lists are checked, so a newer program that adds
//    a value must add a step, and this one then refuses its database.
struct Migration
{
    int version;
    const char* sql;
};
// Must stay in ascending order of version: migrate runs the steps front to back, and both openers
// take the last entry's version as the newest one this program knows.
constexpr std::array kMigrations {
    Migration { 1, R"sql(
CREATE TABLE attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  printer_key TEXT NOT NULL,
  address TEXT NOT NULL,
  name TEXT NOT NULL,
  physical_address TEXT NOT NULL,
  package_id TEXT NOT NULL,
  version_before TEXT NOT NULL,
  version_after TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  ended_at TEXT,
  outcome TEXT NOT NULL CHECK (outcome IN ('in-progress', 'verified', 'failed-not-granted',
    'failed-connect', 'failed-write', 'failed-download-error', 'failed-old-version',
    'failed-no-return', 'skipped-already-verified', 'skipped-at-version',
    'skipped-not-answering', 'skipped-filtered', 'interrupted')),
  step TEXT NOT NULL CHECK (step IN ('selected', 'readiness', 'sending', 'restarting',
    'verifying', 'done'))
);
CREATE INDEX attempts_by_printer ON attempts (printer_key, id);
CREATE INDEX attempts_by_outcome ON attempts (outcome);
)sql" },
};

// A second process holding the lock (a checkpoint, a listing) is waited
// for this long before giving up.
constexpr int kBusyTimeoutMs = 5000;

// The texts are what the database stores, so they must match the CHECK list in the schema letter
// for letter. The count is fixed by hand: too many rows do not compile, but too few do, and the
// spare entries would then pair an empty text with the enum's zero value.
constexpr std::array<std::pair<Outcome, std::string_view>, 13> kOutcomes { {
    { Outcome::InProgress, "in-progress" },
    { Outcome::Verified, "verified" },
    { Outcome::FailedNotGranted, "failed-not-granted" },
    { Outcome::FailedConnect, "failed-connect" },
    { Outcome::FailedWrite, "failed-write" },
    { Outcome::FailedDownloadError, "failed-download-error" },
    { Outcome::FailedOldVersion, "failed-old-version" },
    { Outcome::FailedNoReturn, "failed-no-return" },
    { Outcome::SkippedAlreadyVerified, "skipped-already-verified" },
    { Outcome::SkippedAtVersion, "skipped-at-version" },
    { Outcome::SkippedNotAnswering, "skipped-not-answering" },
    { Outcome::SkippedFiltered, "skipped-filtered" },
    { Outcome::Interrupted, "interrupted" },
} };

// These must match the CHECK list on the step column. newestSent also spells four of them out in
// its SQL, so a new or renamed step has to be considered there too.
constexpr std::array<std::pair<Step, std::string_view>, 6> kSteps { {
    { Step::Selected, "selected" },
    { Step::Readiness, "readiness" },
    { Step::Sending, "sending" },
    { Step::Restarting, "restarting" },
    { Step::Verifying, "verifying" },
    { Step::Done, "done" },
} };

// A key that is not in the table gives an empty view, not an error. For an outcome or step the
// schema's CHECK then rejects the empty text when it is written.
template<class Table, class Key> auto findText(const Table& table, Key key) -> std::string_view
{
    for (const auto& [k, text] : table)
        if (k == key)
            return text;
    return {};
}

// The reverse of findText: an exact, case-sensitive match, with nullopt for an unknown text so
// that the caller can tell it from a real value.
template<class Value, class Table> std::optional<Value> findValue(const Table& table, std::string_view text)
{
    for (const auto& [value, t] : table)
        if (t == text)
            return value;
    return std::nullopt;
}

// The order is a contract with readAttempt, which reads the columns by position: id is 0,
// printer_key is 4 and step is 11. Adding or moving a column here means renumbering there.
constexpr const char* kColumns = "id, address, name, physical_address, printer_key, package_id, "
                                 "version_before, version_after, started_at, ended_at, outcome, step";

// Gives whole seconds in UTC, so the epoch itself becomes 1970-01-01T00:00:00Z. That is 20
// characters for a four-digit year, well inside the 32-byte buffer.
std::string isoTime(std::chrono::system_clock::time_point t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    std::array<char, 32> text {};
    const size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return { text.data(), n };
}

// Creates the missing folders of `folder`, each 0700; existing ones stay
// as they are.
Status makeFolders(const std::filesystem::path& folder)
{
    // Grows by one component per round: for /a/b it is /, then /a, then /a/b. Each parent
    // therefore exists before its child is tried.
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return { "cannot create " + partial.string() + ": " + std::strerror(errno) };
        struct stat info
        {
        };
        // EEXIST only says that the name is taken, perhaps by a plain file, so the type is checked
        // as well. stat follows links, so a link to a folder is accepted.
        if (::stat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return { "cannot create " + partial.string() + ": not a folder" };
    }
    return {};
}

// The writer's lock beside the database: an exclusive flock, never waited
// for. The file stays when released (removing it would let a second writer
// lock a new file while a third still holds the old one). Read access is all
// flock needs, so the mode is the database's usual one.
Result<platform::UniqueFd> lockBeside(const std::filesystem::path& database)
{
    const std::string path = database.string() + ".lock";
    // O_NOFOLLOW refuses a symbolic link at the lock's own name, and O_NONBLOCK keeps the open
    // from hanging if a FIFO sits there. O_CLOEXEC matters for the lock itself: flock belongs to
    // the open file, so a program started from here that inherited the descriptor would keep the
    // lock held after this one closed it.
    platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    struct stat info
    {
    };
    if (!fd || ::fstat(fd.get(), &info) != 0)
        return { {}, "cannot open the lock " + path + ": " + std::strerror(errno) };
    // The check is made on the descriptor and not on the path, so it concerns the very file that
    // is locked below.
    if (!S_ISREG(info.st_mode))
        return { {}, "cannot open the lock " + path + ": not a plain file" };
    int rc = 0;
    // A signal can interrupt flock even with LOCK_NB; that says nothing about who holds the lock,
    // so the call is repeated.
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // With LOCK_NB this error means that another open of the file holds the lock. It need not be
    // another process: opening the same history twice for writing within one program is refused as
    // well.
    if (rc != 0 && errno == EWOULDBLOCK)
        return { {}, database.string() + ": in use by another run (its lock " + path + " is held)" };
    if (rc != 0)
        return { {}, "cannot lock " + path + ": " + std::strerror(errno) };
    // The descriptor is the lock, so whoever owns the result must keep it for as long as it
    // writes.
    return { std::move(fd), {} };
}

// An SQLite URI for a file name: '%', '?' and '#' would otherwise be read as
// the URI's own.
std::string fileUri(const std::filesystem::path& path, const char* query)
{
    std::string uri = "file:";
    for (const char c : path.string()) {
        // Each of the three becomes a percent sign and two hex digits, high half first: '#' is
        // 0x23 and gives %23. With the query mode=ro, /a/b#1.sqlite turns into
        // file:/a/b%231.sqlite?mode=ro.
        if (c == '%' || c == '?' || c == '#') {
            constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

// Turns the current row of a kColumns query into an Attempt; the statement must be standing on a
// row. Fails if the outcome or step text is not in the tables above, rather than returning a
// made-up value.
Result<Attempt> readAttempt(const sqlite::Statement& row)
{
    Attempt a;
    a.id = row.integer(0);
    a.printer.address = row.text(1);
    a.printer.name = row.text(2);
    a.printer.physicalAddress = row.text(3);
    // The stored key is read back and not worked out again with printerKey, because the
    // physicalAddressShared flag it depends on has no column.
    a.printerKey = row.text(4);
    a.packageId = row.text(5);
    a.versionBefore = row.text(6);
    a.versionAfter = row.text(7);
    a.startedAt = row.text(8);
    a.endedAt = row.text(9);
    const auto outcome = outcomeFromText(row.text(10));
    const auto step = stepFromText(row.text(11));
    if (!outcome || !step)
        return { {}, "attempt " + std::to_string(a.id) + " holds an unknown outcome or step" };
    a.outcome = *outcome;
    a.step = *step;
    return { std::move(a), {} };
}

} // namespace

std::string_view outcomeText(Outcome outcome)
{
    return findText(kOutcomes, outcome);
}

std::optional<Outcome> outcomeFromText(std::string_view text)
{
    return findValue<Outcome>(kOutcomes, text);
}

std::string_view stepText(Step step)
{
    return findText(kSteps, step);
}

std::optional<Step> stepFromText(std::string_view text)
{
    return findValue<Step>(kSteps, text);
}

// The physical address is preferred, so a printer that moves to another network address keeps its
// history. It is no use as a key when it is empty or marked as shared, since different printers
// would then fall together under one key; the network address serves instead.
std::string printerKey(const PrinterIdentity& printer)
{
    return printer.physicalAddress.empty() || printer.physicalAddressShared ? printer.address
                                                                            : printer.physicalAddress;
}

// Builds one JSON object on a single line. The id goes first and without a comma, which lets the
// field helper put a comma before each later member. The printer key is not part of the output.
std::string attemptJson(const Attempt& a)
{
    std::string out = "{\"id\":" + std::to_string(a.id);
    // Only the value is quoted and escaped; the name is copied as it is, so it must be a plain
    // literal that needs no escaping.
    const auto field = [&out](std::string_view name, std::string_view value) {
        out += ",\"";
        out += name;
        out += "\":";
        out += jsonQuote(value);
    };
    field("address", a.printer.address);
    field("name", a.printer.name);
    field("physicalAddress", a.printer.physicalAddress);
    field("package", a.packageId);
    field("versionBefore", a.versionBefore);
    field("versionAfter", a.versionAfter);
    field("start", a.startedAt);
    // An open or interrupted attempt has no end time, and null lets a reader of the JSON tell that
    // from a time.
    if (a.endedAt.empty())
        out += ",\"end\":null";
    else
        field("end", a.endedAt);
    field("outcome", outcomeText(a.outcome));
    field("step", stepText(a.step));
    out += '}';
    return out;
}

// A relative or empty state folder is passed over, not resolved against the working directory.
// With an empty xdgStateHome and /home/u as home, the result is
// /home/u/.local/state/prnflash/history.sqlite; if neither is absolute there is no default.
std::optional<std::filesystem::path> defaultHistoryPath(std::string_view xdgStateHome, std::string_view home)
{
    const std::filesystem::path state(xdgStateHome);
    if (state.is_absolute())
        return state / "prnflash" / "history.sqlite";
    const std::filesystem::path homeFolder(home);
    if (homeFolder.is_absolute())
        return homeFolder / ".local" / "state" / "prnflash" / "history.sqlite";
    return std::nullopt;
}

std::optional<std::filesystem::path> defaultHistoryPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // getenv gives null for an unset variable, and a string_view must not be built from null, so
    // unset is treated like empty.
    return defaultHistoryPath(state ? state : "", home ? home : "");
}

// The connection and what has to live as long as it does. Members are destroyed in reverse order
// of declaration, so writerLock has to stay above db: the other way round, another writer could
// get in while this database is still closing.
struct History::Impl
{
    std::filesystem::path path;
    platform::UniqueFd writerLock; // released after the database is closed
    sqlite::Db db;
    Clock clock;
    std::string notice;
    std::mutex mutex; // one statement at a time on the shared connection

    std::string fail(std::string_view what) const { return path.string() + ": " + std::string(what); }
    // Reads the connection's latest error, so it must be called before another SQLite call on the
    // same connection replaces it.
    std::string failDb() const { return fail(sqlite::errorText(db.get())); }

    // On failure the error already carries the path, so callers return it as it is. Errors from
    // Transaction do not pass through here, which is why callers wrap those in fail.
    std::optional<sqlite::Statement> prepare(std::string_view sql, std::string& error)
    {
        auto stmt = sqlite::Statement::prepare(db.get(), sql, error);
        if (!stmt)
            error = fail(error);
        return stmt;
    }

    // sqlite3_exec runs all the statements in the text, separated by semicolons, so one migration
    // step can create a table and its indexes.
    Status exec(const char* sql)
    {
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return { failDb() };
        return {};
    }

    Status configure()
    {
        std::string error;
        auto mode = prepare("PRAGMA journal_mode=WAL", error);
        if (!mode)
            return { error };
        if (mode->step() != SQLITE_ROW)
            return { failDb() };
        if (mode->text(0) != "wal")
            return { fail("cannot use a write-ahead log (journal mode " + mode->text(0) + ")") };
        mode.reset();
        // Every commit reaches the disk before it counts: an attempt recorded
        // is still recorded after a power cut.
        return exec("PRAGMA synchronous=FULL");
    }

    // The schema version, 0 for a new database; read without the write lock.
    Result<std::int64_t> schemaVersion()
    {
        std::string error;
        auto table = prepare(
            "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'", error);
        if (!table)
            return { {}, error };
        if (table->step() != SQLITE_ROW)
            return { {}, failDb() };
        // A missing version table counts as version 0, and so does an empty one, through the
        // coalesce below. Asking sqlite_master first keeps a new database from failing with an SQL
        // error on a table it does not have.
        if (table->integer(0) == 0)
            return { 0, {} };
        table.reset();
        auto read = prepare("SELECT coalesce(max(version), 0) FROM schema_version", error);
        if (!read)
            return { {}, error };
        if (read->step() != SQLITE_ROW)
            return { {}, failDb() };
        return { read->integer(0), {} };
    }

    // Brings the schema to the latest version, or refuses a database from a newer program. The
    // tables and the new version number are committed together, so the number on disk does not
    // claim a step whose tables are absent.
    Status migrate()
    {
        const int latest = kMigrations.back().version;
        // An up-to-date database is only read, so opening it to list the
        // history never waits for the write lock that a running fleet holds
        // for most of its time.
        auto current = schemaVersion();
        if (!current)
            return { std::move(current.error) };
        if (*current == latest)
            return {};
        sqlite::Transaction tx(db.get());
        std::string error;
        if (!tx.begin(error))
            return { fail(error) };
        // Another process may have migrated it meanwhile.
        current = schemaVersion();
        if (!current)
            return { std::move(current.error) };
        if (*current > latest)
            return { fail("made by a newer program (schema version " + std::to_string(*current)
                          + ", this one knows up to " + std::to_string(latest) + ")") };
        if (*current == latest)
            return {};
        // The table may be there already, either from an older version or without a row, hence IF
        // NOT EXISTS.
        if (auto st = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !st)
            return st;
        // Coming from version 0 this runs step 1 and whatever follows; coming from version 1 it
        // would start at step 2. A step that has been run is not repeated, as its CREATE TABLE
        // would fail.
        for (const auto& m : kMigrations)
            if (m.version > *current)
                if (auto st = exec(m.sql); !st)
                    return st;
        // Emptied before the insert so that the table keeps a single row with the version reached.
        if (auto st = exec("DELETE FROM schema_version"); !st)
            return st;
        auto write = prepare("INSERT INTO schema_version (version) VALUES (?1)", error);
        if (!write)
            return { error };
        if (!write->bind(1, std::int64_t { latest }) || write->step() != SQLITE_DONE)
            return { failDb() };
        write.reset();
        if (!tx.commit(error))
            return { fail(error) };
        return {};
    }

    // Runs one changing statement in its own transaction; the rows it changed.
    template<class Bind> Result<int> change(std::string_view sql, Bind bind)
    {
        sqlite::Transaction tx(db.get());
        std::string error;
        if (!tx.begin(error))
            return { {}, fail(error) };
        auto stmt = prepare(sql, error);
        if (!stmt)
            return { {}, error };
        if (!bind(*stmt) || stmt->step() != SQLITE_DONE)
            return { {}, failDb() };
        // SQLite keeps this count for the latest finished INSERT, UPDATE or DELETE on the
        // connection, so it is taken right after the step.
        const int changed = sqlite3_changes(db.get());
        stmt.reset();
        if (!tx.commit(error))
            return { {}, fail(error) };
        return { changed, {} };
    }

    // Collects all rows of a kColumns query in memory, in the query's order. No rows gives an
    // empty vector, while one unreadable row fails the whole call, so a partial list is not
    // mistaken for a full one.
    template<class Bind> Result<std::vector<Attempt>> select(std::string_view sql, Bind bind)
    {
        std::string error;
        auto stmt = prepare(sql, error);
        if (!stmt)
            return { {}, error };
        if (!bind(*stmt))
            return { {}, failDb() };
        std::vector<Attempt> rows;
        for (;;) {
            const int rc = stmt->step();
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                return { {}, failDb() };
            auto a = readAttempt(*stmt);
            if (!a)
                return { {}, fail(a.error) };
            rows.push_back(std::move(*a));
        }
        return { std::move(rows), {} };
    }

    // The printer's newest attempt that got as far as sending.
    Result<std::optional<Attempt>> newestSent(std::string_view key)
    {
        // Ids only grow, so the highest one is the newest. Attempts that ended before sending are
        // skipped: if attempt 7 reached 'verifying' and attempt 8 stopped at 'readiness', the
        // answer is 7.
        const std::string sql = std::string("SELECT ") + kColumns
            + " FROM attempts WHERE printer_key = ?1 AND step IN ('sending', 'restarting', 'verifying', "
              "'done')"
              " ORDER BY id DESC LIMIT 1";
        auto rows = select(sql, [&](sqlite::Statement& s) { return s.bind(1, key); });
        if (!rows)
            return { {}, std::move(rows.error) };
        if (rows->empty())
            return { std::optional<Attempt> {}, {} };
        return { std::optional<Attempt> { std::move(rows->front()) }, {} };
    }

    // Without a clock, as in a history opened read-only, the system clock is used.
    std::string now() const { return isoTime(clock ? clock() : std::chrono::system_clock::now()); }
};

History::History(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it. A
// moved-from History holds no Impl, and its methods must not be called.
History::~History() = default;
History::History(History&&) noexcept = default;
History& History::operator=(History&&) noexcept = default;

// The lock comes before the database is opened, so creating the file, switching the journal mode
// and migrating are all done by one writer at a time. On failure the Impl goes out of scope, which
// closes what was opened and gives up the lock.
Result<History> History::open(const std::filesystem::path& path, Clock clock)
{
    if (path.empty())
        return { {}, "no history path given" };
    if (path.has_parent_path())
        if (auto st = makeFolders(path.parent_path()); !st)
            return { {}, std::move(st.error) };
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->clock = std::move(clock);
    auto lock = lockBeside(path);
    if (!lock)
        return { {}, std::move(lock.error) };
    impl->writerLock = std::move(*lock);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle is handed over before the result is checked: SQLite usually supplies one even
    // when opening fails, and it is needed for the error text and must still be closed.
    impl->db.reset(raw);
    if (rc != SQLITE_OK)
        return { {}, impl->failDb() };
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (auto st = impl->configure(); !st)
        return { {}, std::move(st.error) };
    if (auto st = impl->migrate(); !st)
        return { {}, std::move(st.error) };
    return { History(std::move(impl)), {} };
}

// Distinguishes no history from a failure: a missing file, an empty one or a database without a
// schema version gives an empty optional and no error. Nothing is created and the writer's lock is
// not touched, so it can run beside a writer.
Result<std::optional<History>> History::openReadOnly(const std::filesystem::path& path)
{
    if (path.empty())
        return { {}, "no history path given" };
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return { std::optional<History> {}, {} };
        return { {}, path.string() + ": " + std::strerror(errno) };
    }
    if (S_ISREG(info.st_mode) && info.st_size == 0)
        return { std::optional<History> {}, {} };

    // Each call starts with a fresh Impl, so a second try drops the first one's connection.
    // Reading the schema version is part of the test, since SQLite may open the handle without yet
    // touching the file and report trouble only at the first query.
    const auto openWith = [&path](const char* query, std::unique_ptr<Impl>& impl) -> Result<std::int64_t> {
        impl = std::make_unique<Impl>();
        impl->path = path;
        sqlite3* raw = nullptr;
        const std::string uri = fileUri(path, query);
        const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        impl->db.reset(raw);
        if (rc != SQLITE_OK)
            return { {}, impl->failDb() };
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_busy_timeout(raw, kBusyTimeoutMs);
        return impl->schemaVersion();
    };
    // Without a write-ahead log no store has the database open (a writer
    // keeps its log until it closes, and folds it into the file then): the
    // file holds every record and is read as it stands, which makes no file
    // beside it. With a log, SQLite reads it through its index file (-shm);
    // where that cannot be opened (a read-only place) the file is read as it
    // stands too, and the log's newest records may be missed.
    const std::string wal = path.string() + "-wal";
    struct stat log
    {
    };
    const bool hasLog = ::stat(wal.c_str(), &log) == 0;
    std::unique_ptr<Impl> impl;
    auto version = openWith(hasLog ? "mode=ro" : "immutable=1", impl);
    // Extended codes are switched on, so the reason sits in the higher bits and the low byte holds
    // the basic code: 526 & 0xFF is 14, which is SQLITE_CANTOPEN. Other errors are not retried and
    // are reported below.
    if (hasLog && !version && (sqlite3_errcode(impl->db.get()) & 0xFF) == SQLITE_CANTOPEN) {
        version = openWith("immutable=1", impl);
        // An empty log has no records to miss, so the notice is set only when it holds something.
        if (version && log.st_size > 0)
            impl->notice = path.string()
                + ": its write-ahead log cannot be read from here (a read-only "
                  "place without its -shm file); the newest records may be missing";
    }
    if (!version)
        return { {}, std::move(version.error) };
    const int latest = kMigrations.back().version;
    if (*version == 0)
        return { std::optional<History> {}, {} };
    // Only newer schemas are refused. An older one is not migrated here but read as it stands, so
    // the kColumns queries must keep working on the tables of earlier versions.
    if (*version > latest)
        return { {},
                 impl->fail("made by a newer program (schema version " + std::to_string(*version)
                            + ", this one knows up to " + std::to_string(latest) + ")") };
    return { std::optional<History> { History(std::move(impl)) }, {} };
}

const std::string& History::notice() const
{
    return m_impl->notice;
}

const std::filesystem::path& History::path() const
{
    return m_impl->path;
}

// Inserts an open row at step 'selected' and returns its id, which updateStep and finishAttempt
// need. version_after and ended_at are left to their defaults, empty and NULL, until the attempt
// finishes.
Result<std::int64_t> History::beginAttempt(const PrinterIdentity& printer, std::string_view packageId,
                                           std::string_view versionBefore)
{
    const std::lock_guard lock(m_impl->mutex);
    const std::string key = printerKey(printer);
    const std::string started = m_impl->now();
    auto done = m_impl->change(
        "INSERT INTO attempts (printer_key, address, name, physical_address, package_id, version_before,"
        " started_at, outcome, step) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'in-progress', 'selected')",
        [&](sqlite::Statement& s) {
            return s.bind(1, key) && s.bind(2, printer.address) && s.bind(3, printer.name)
                && s.bind(4, printer.physicalAddress) && s.bind(5, packageId) && s.bind(6, versionBefore)
                && s.bind(7, started);
        });
    if (!done)
        return { {}, std::move(done.error) };
    // The connection is held under the lock, so the last row is this one.
    return { sqlite3_last_insert_rowid(m_impl->db.get()), {} };
}

// The order of steps is not checked; whatever step is given is stored. An id that does not exist
// and an attempt that is already closed both match no row and give the same error.
Status History::updateStep(std::int64_t id, Step step)
{
    const std::lock_guard lock(m_impl->mutex);
    auto changed
        = m_impl->change("UPDATE attempts SET step = ?2 WHERE id = ?1 AND outcome = 'in-progress'",
                         [&](sqlite::Statement& s) { return s.bind(1, id) && s.bind(2, stepText(step)); });
    if (!changed)
        return { std::move(changed.error) };
    if (*changed == 0)
        return { m_impl->fail("attempt " + std::to_string(id) + " is not in progress") };
    return {};
}

Status History::finishAttempt(std::int64_t id, Outcome outcome, std::string_view versionAfter)
{
    // Storing this outcome would set an end time on a row that still counts as open, and a later
    // markInterrupted would pick it up.
    if (outcome == Outcome::InProgress)
        return { m_impl->fail("an attempt cannot finish in progress") };
    const std::lock_guard lock(m_impl->mutex);
    const std::string ended = m_impl->now();
    // Only 'verified' moves the step to 'done'. With any other outcome the step stays where it
    // was, so the row shows how far the attempt got, and newestSent relies on that.
    auto changed = m_impl->change("UPDATE attempts SET outcome = ?2, version_after = ?3, ended_at = ?4,"
                                  " step = CASE WHEN ?2 = 'verified' THEN 'done' ELSE step END"
                                  " WHERE id = ?1 AND outcome = 'in-progress'",
                                  [&](sqlite::Statement& s) {
                                      return s.bind(1, id) && s.bind(2, outcomeText(outcome))
                                          && s.bind(3, versionAfter) && s.bind(4, ended);
                                  });
    if (!changed)
        return { std::move(changed.error) };
    if (*changed == 0)
        return { m_impl->fail("attempt " + std::to_string(id) + " is not in progress") };
    return {};
}

// Closes the rows left open by a run that ended early and returns how many there were. It takes
// every open row, including those begun through this object, so it belongs before the first
// beginAttempt of a run. The step is kept for interruptedWhileRestarting to judge by.
Result<int> History::markInterrupted()
{
    const std::lock_guard lock(m_impl->mutex);
    return m_impl->change("UPDATE attempts SET outcome = 'interrupted' WHERE outcome = 'in-progress'",
                          [](sqlite::Statement&) { return true; });
}

// An unknown id is not an error; it gives an empty optional.
Result<std::optional<Attempt>> History::attempt(std::int64_t id)
{
    const std::lock_guard lock(m_impl->mutex);
    auto rows = m_impl->select(std::string("SELECT ") + kColumns + " FROM attempts WHERE id = ?1",
                               [&](sqlite::Statement& s) { return s.bind(1, id); });
    if (!rows)
        return { {}, std::move(rows.error) };
    if (rows->empty())
        return { std::optional<Attempt> {}, {} };
    return { std::optional<Attempt> { std::move(rows->front()) }, {} };
}

// Looks only at the newest attempt that reached sending, not for any verified one in the past. If
// attempt 4 verified package A and attempt 6 then sent package B, asking for A gives nothing,
// because what the printer holds may have changed since.
Result<std::optional<Attempt>> History::lastVerified(std::string_view printerKey, std::string_view packageId)
{
    const std::lock_guard lock(m_impl->mutex);
    auto newest = m_impl->newestSent(printerKey);
    if (newest && *newest && !((*newest)->outcome == Outcome::Verified && (*newest)->packageId == packageId))
        newest->reset();
    return newest;
}

// Finds an attempt that was cut off after the sending step, for the same package and with nothing
// sent since. One interrupted during 'sending' does not count.
Result<std::optional<Attempt>> History::interruptedWhileRestarting(std::string_view printerKey,
                                                                   std::string_view packageId)
{
    const std::lock_guard lock(m_impl->mutex);
    auto newest = m_impl->newestSent(printerKey);
    if (newest && *newest) {
        // Refers into the optional that is cleared below, so it must not be used after the reset.
        const Attempt& a = **newest;
        const bool restarting = a.step == Step::Restarting || a.step == Step::Verifying;
        if (!(a.outcome == Outcome::Interrupted && a.packageId == packageId && restarting))
            newest->reset();
    }
    return newest;
}

// Newest first, with the whole table loaded at once.
Result<std::vector<Attempt>> History::list()
{
    const std::lock_guard lock(m_impl->mutex);
    return m_impl->select(std::string("SELECT ") + kColumns + " FROM attempts ORDER BY id DESC",
                          [](sqlite::Statement&) { return true; });
}

} // namespace fleet
