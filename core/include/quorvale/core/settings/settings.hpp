#pragma once
// The core's small settings table "app_settings" in its own SQLite file.
#include <memory>
#include <string>

#include "quorvale/core/sync.hpp"

struct sqlite3;

namespace quorvale::core {

class AppSettings : public std::enable_shared_from_this<AppSettings> {
  public:
    // Opens (creating when missing) the database at the absolute path db_path and writes the
    // default rows that are missing.
    static std::shared_ptr<AppSettings> create(const std::string& db_path);
    ~AppSettings();

    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    // The file name of the model the caller is to load ("ggml-base.bin" until set).
    std::string get_active_whisper_model();
    void set_active_whisper_model(const std::string& name);

  private:
    struct Private {};

  public:
    AppSettings(Private, sqlite3* connection);

  private:
    sqlite3* db_;  // owned; closed in the destructor
    PoisonMutex mutex_;
};

}  // namespace quorvale::core
