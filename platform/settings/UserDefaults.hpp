#pragma once
// User preferences: a small key-value store of bools, strings, integers and bytes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QSettings;

namespace platform::settings {

class UserDefaults {
  public:
    virtual ~UserDefaults() = default;

    virtual bool exists(std::string_view key) const = 0;
    // Missing keys read as false / 0 / no value, as preference readers expect.
    virtual bool boolForKey(std::string_view key) const = 0;
    virtual std::int64_t integerForKey(std::string_view key) const = 0;
    virtual std::optional<std::string> stringForKey(std::string_view key) const = 0;
    virtual std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) const = 0;
    // Whatever is stored under `key`, of any type, as text: bytes as they are, a text as it
    // is, other values as their text. For keeping a value that cannot be read as what it
    // should be; none only when nothing is stored.
    virtual std::optional<std::string> textForKey(std::string_view key) const;
    // Whether that text, kept with setData under another key, would stand in the store byte for
    // byte as the value stands now. A store in memory keeps whatever it is given.
    virtual bool keepsTextExactly(std::string_view key) const;

    virtual void setBool(std::string_view key, bool value) = 0;
    virtual void setInteger(std::string_view key, std::int64_t value) = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual void setData(std::string_view key, const std::vector<std::uint8_t>& value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Writes pending changes to disk before it returns, for a value that must outlive a crash
    // moments later. A store that keeps nothing on disk has nothing to write.
    virtual void sync() {}
    // Before a rewrite that may lose a value that does not read: a copy of the whole store
    // beside it, byte for byte, under a new name; its path. A store that keeps nothing on disk
    // has nothing to copy. Throws std::system_error when the copy cannot be made.
    virtual std::optional<std::filesystem::path> copyFileAside() { return std::nullopt; }

    // The process-wide store the application reads; tests may replace it.
    static std::shared_ptr<UserDefaults> standard();
    static void setStandard(std::shared_ptr<UserDefaults> defaults);
};

// Backed by QSettings: the user's native settings file, or an INI file at a given path.
// One instance may be used from several threads.
//
// The file holds the user's own texts (the named prompts), so it is kept private: its folder
// is made 0700 when missing (the native file's own "quorvale" folder also when it exists),
// and the file is made 0600 before its first write; every write keeps that mode.
class QSettingsDefaults final : public UserDefaults {
  public:
    QSettingsDefaults();  // organisation "quorvale", application "Parlowen"
    explicit QSettingsDefaults(const std::filesystem::path& iniFile);
    ~QSettingsDefaults() override;

    bool exists(std::string_view key) const override;
    bool boolForKey(std::string_view key) const override;
    std::int64_t integerForKey(std::string_view key) const override;
    std::optional<std::string> stringForKey(std::string_view key) const override;
    std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) const override;
    // A value that QSettings reads as neither text nor bytes (a list, a value of a type it
    // cannot load) is given as it stands in the file.
    std::optional<std::string> textForKey(std::string_view key) const override;
    // Not so for a value that runs on into the lines after it (a quote cut off), nor for a
    // value read as a text that goes beyond ASCII: a character of it may stand for a byte (an
    // escape such as "\xc3" is one character), and kept as UTF-8 that byte would be encoded
    // twice.
    bool keepsTextExactly(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;
    void setInteger(std::string_view key, std::int64_t value) override;
    void setString(std::string_view key, std::string_view value) override;
    void setData(std::string_view key, const std::vector<std::uint8_t>& value) override;
    void remove(std::string_view key) override;

    void sync() override;
    // Named "<file's stem>-unreadable-<YYYY-MM-DD-HHMMSS><extension>" beside the file (the form
    // the history gives a file it moves aside), "-2", "-3" ... added while a name is taken.
    std::optional<std::filesystem::path> copyFileAside() override;

    // The settings file's path.
    std::filesystem::path fileName() const;

  private:
    void makePrivate(bool ownFolder);
    std::string fileText() const;
    std::optional<std::string> textLocked(std::string_view key) const;
    // Writes pending changes and takes group and other access off the file again.
    void syncPrivately();

    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
};

// In-memory store for tests.
class InMemoryDefaults final : public UserDefaults {
  public:
    using Value = std::variant<bool, std::int64_t, std::string, std::vector<std::uint8_t>>;

    bool exists(std::string_view key) const override;
    bool boolForKey(std::string_view key) const override;
    std::int64_t integerForKey(std::string_view key) const override;
    std::optional<std::string> stringForKey(std::string_view key) const override;
    std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;
    void setInteger(std::string_view key, std::int64_t value) override;
    void setString(std::string_view key, std::string_view value) override;
    void setData(std::string_view key, const std::vector<std::uint8_t>& value) override;
    void remove(std::string_view key) override;

  private:
    std::optional<Value> get(std::string_view key) const;
    void put(std::string_view key, Value value);

    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace platform::settings
