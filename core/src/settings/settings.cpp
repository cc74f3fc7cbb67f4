/*
 * Keeps application settings as key/value rows in an SQLite table, at present only the active
 * whisper model. create opens the database, makes the table if needed and seeds every default with
 * INSERT OR IGNORE, so a value already stored is kept. The getter and setter each run their
 * statement under mutex_ on the single connection the object owns, inside runOperation under this
 * file's target name, and hold a shared_ptr to themselves for the call.
 */
#include "quorvale/core/settings/settings.hpp"

#include <sqlite3.h>

#include "call.hpp"
#include "db/sqlite.hpp"

namespace quorvale::core {

namespace {
constexpr std::string_view kTarget = "quorvale_core::settings";
constexpr std::string_view kActiveModelKey = "active_whisper_model";

struct DefaultRow {
    std::string_view key;
    std::string_view value;
};
// Each default is written only where its key has no row yet, so a row added here also seeds
// existing databases.
constexpr DefaultRow kDefaults[] = {{kActiveModelKey, "ggml-base.bin"}};

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS app_settings ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL,"
    " created_at TEXT DEFAULT CURRENT_TIMESTAMP,"
    " updated_at TEXT DEFAULT CURRENT_TIMESTAMP"
    ")";
constexpr std::string_view kInsertDefault =
    "INSERT OR IGNORE INTO app_settings (key, value) VALUES (?1, ?2)";
constexpr std::string_view kSelect = "SELECT value FROM app_settings WHERE key = ?1";
constexpr std::string_view kReplace =
    "INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?1, ?2, "
    "CURRENT_TIMESTAMP)";
}  // namespace

// The Private tag keeps construction inside create; the object owns the connection and the
// destructor closes it.
AppSettings::AppSettings(Private, sqlite3* connection) : db_(connection) {}

AppSettings::~AppSettings() { db::ConnectionCloser{}(db_); }

std::shared_ptr<AppSettings> AppSettings::create(const std::string& db_path) {
    return detail::runOperation(kTarget, "new", [&] {
        db::Connection connection = db::openDatabase(db_path);
        sqlite3* db = connection.get();
        db::execute(db, kCreateTable, "Failed to create settings table: ");
        constexpr std::string_view kDefaultsFailed = "Failed to insert default settings: ";
        for (const auto& row : kDefaults) {
            db::Statement stmt = db::prepare(db, kInsertDefault, kDefaultsFailed);
            db::bindText(db, stmt.get(), 1, row.key, kDefaultsFailed);
            db::bindText(db, stmt.get(), 2, row.value, kDefaultsFailed);
            db::step(db, stmt.get(), kDefaultsFailed);
        }
        // The handle is released into the object only after every statement succeeded; until then
        // connection still holds it.
        auto settings = std::make_shared<AppSettings>(Private{}, connection.release());
        QC_INFO(kTarget, "AppSettings initialized with database: {}", db_path);
        return settings;
    });
}

std::string AppSettings::get_active_whisper_model() {
    // Holding self keeps the object, and so the connection, alive until the call returns even if
    // every other owner lets go meanwhile.
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "get_active_whisper_model", [&] {
        return withLock(mutex_, [&] {
            constexpr std::string_view kFailed = "Failed to get active whisper model: ";
            db::Statement stmt = db::prepare(db_, kSelect, kFailed);
            db::bindText(db_, stmt.get(), 1, kActiveModelKey, kFailed);
            db::stepToRow(db_, stmt.get(), kFailed);
            return db::columnText(stmt.get(), 0, kFailed);
        });
    });
}

void AppSettings::set_active_whisper_model(const std::string& name) {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "set_active_whisper_model", [&] {
        // The name is checked before the lock is taken, and nothing is written for an empty one.
        if (name.empty()) throw CoreError::invalidArgument("Model name cannot be empty");
        withLock(mutex_, [&] {
            constexpr std::string_view kFailed = "Failed to set active whisper model: ";
            db::Statement stmt = db::prepare(db_, kReplace, kFailed);
            db::bindText(db_, stmt.get(), 1, kActiveModelKey, kFailed);
            db::bindText(db_, stmt.get(), 2, name, kFailed);
            db::step(db_, stmt.get(), kFailed);
        });
        QC_INFO(kTarget, "Active whisper model set to: {}", name);
    });
}

}  // namespace quorvale::core
