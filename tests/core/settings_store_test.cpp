/*
 * Tests the model-name setting of AppSettings against a real SQLite file in a fresh temporary
 * folder per test. They cover the default, persistence across objects on one file, refusal of an
 * empty name, a row deleted by another writer, and the stamps written on replacement. Raw SQL
 * through testsupport changes the file beneath a live object, and the tests check what that object
 * reads back afterwards.
 */
#include <gtest/gtest.h>

#include "quorvale/core/settings/settings.hpp"
#include "store_test_support.hpp"

using quorvale::core::AppSettings;
using Kind = quorvale::core::CoreError::Kind;
using testsupport::coreErrorMessage;

namespace {

// Each test gets its own folder, so the settings file does not exist until the first create.
class SettingsStoreTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    // Initialised from dir, so dir must stay declared above this member: members are built in
    // declaration order.
    std::string dbPath = dir.file("settings.db");
};

TEST_F(SettingsStoreTest, DefaultThenPersistedValue) {
    auto settings = AppSettings::create(dbPath);
    // On a file created just now, the getter returns the default name.
    EXPECT_EQ(settings->get_active_whisper_model(), "ggml-base.bin");
    settings->set_active_whisper_model("ggml-small.en.bin");
    EXPECT_EQ(settings->get_active_whisper_model(), "ggml-small.en.bin");
    // A second object on the file does not reset the value to the default.
    EXPECT_EQ(AppSettings::create(dbPath)->get_active_whisper_model(), "ggml-small.en.bin");
    // Any non-empty name is kept as given.
    settings->set_active_whisper_model("   ");
    EXPECT_EQ(settings->get_active_whisper_model(), "   ");
}

TEST_F(SettingsStoreTest, EmptyNameIsRefusedAndValueKept) {
    auto settings = AppSettings::create(dbPath);
    settings->set_active_whisper_model("ggml-tiny.bin");
    // The refused call must throw InvalidArgument with exactly this message.
    EXPECT_EQ(
        coreErrorMessage([&] { settings->set_active_whisper_model(""); }, Kind::InvalidArgument),
        "Model name cannot be empty");
    // The failed set leaves the earlier name in place.
    EXPECT_EQ(settings->get_active_whisper_model(), "ggml-tiny.bin");
}

TEST_F(SettingsStoreTest, MissingRowFailsUntilNextConstruction) {
    auto settings = AppSettings::create(dbPath);
    // Removes the row through a separate connection, as another writer would, while settings stays
    // open.
    testsupport::rawExec(dbPath, "DELETE FROM app_settings");
    const std::string message =
        coreErrorMessage([&] { settings->get_active_whisper_model(); }, Kind::DatabaseError);
    // The fixed prefix is followed by SQLite's own detail, so only the start is compared.
    EXPECT_TRUE(message.starts_with("Failed to get active whisper model: ")) << message;
    // A new object on the same file writes the default row again, and the first object reads it,
    // because both go through the file.
    AppSettings::create(dbPath);
    EXPECT_EQ(settings->get_active_whisper_model(), "ggml-base.bin");
}

TEST_F(SettingsStoreTest, ReplacingStampsBothTimes) {
    auto settings = AppSettings::create(dbPath);
    // Backdates both stamps, so a set that leaves created_at alone would show it unchanged.
    testsupport::rawExec(dbPath,
                         "UPDATE app_settings SET created_at = '2000-01-01 00:00:00', "
                         "updated_at = '2000-01-01 00:00:00'");
    settings->set_active_whisper_model("ggml-medium.bin");
    // A separate connection reads the columns as stored, bypassing AppSettings.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT created_at, updated_at FROM app_settings", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const std::string created = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::string updated = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Replacing the value writes a new created_at too, not only updated_at.
    EXPECT_NE(created, "2000-01-01 00:00:00");
    EXPECT_EQ(created.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    EXPECT_EQ(updated.size(), 19u);
}

}  // namespace
