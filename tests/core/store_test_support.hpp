#pragma once
// A private temporary folder per test, removed afterwards, and raw SQL access for setting up
// rows the stores would never write themselves.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorvale/core/error.hpp"

namespace testsupport {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "parlowen-core-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& relative) const { return (path_ / relative).string(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline unsigned permissionBits(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0xffff;
    return info.st_mode & 0777;
}

// Runs SQL straight on the file, as another writer would.
inline void rawExec(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Runs f, which must throw CoreError of the given kind; returns its message.
template <typename F>
std::string coreErrorMessage(F&& f, quorvale::core::CoreError::Kind kind) {
    try {
        f();
    } catch (const quorvale::core::CoreError& e) {
        EXPECT_EQ(quorvale::core::CoreError::caseName(e.kind()),
                  quorvale::core::CoreError::caseName(kind))
            << e.message();
        return e.message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error was raised";
    return {};
}

}  // namespace testsupport
