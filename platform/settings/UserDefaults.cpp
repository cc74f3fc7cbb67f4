#include "settings/UserDefaults.hpp"

#include <QByteArray>
#include <QEvent>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "paths/Paths.hpp"
#include "settings/DatedCopy.hpp"
#include "settings/IniValueText.hpp"

namespace platform::settings {

namespace {
std::mutex g_standardMutex;
std::shared_ptr<UserDefaults> g_standard;

QString qkey(std::string_view key) {
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

// A change made on any thread makes QSettings post its deferred write to the thread that
// created it, where it runs outside the calls below: it takes their lock, so it cannot run
// while another thread reads or writes.
class LockedSettings final : public QSettings {
  public:
    template <typename... Args>
    explicit LockedSettings(std::mutex& mutex, Args&&... args)
        : QSettings(std::forward<Args>(args)...), mutex_(mutex) {}

  protected:
    bool event(QEvent* event) override {
        if (event->type() != QEvent::UpdateRequest) return QSettings::event(event);
        std::lock_guard lock(mutex_);
        return QSettings::event(event);
    }

  private:
    std::mutex& mutex_;
};
}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    std::lock_guard lock(g_standardMutex);
    if (!g_standard) g_standard = std::make_shared<QSettingsDefaults>();
    return g_standard;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
    std::lock_guard lock(g_standardMutex);
    g_standard = std::move(defaults);
}

std::optional<std::string> UserDefaults::textForKey(std::string_view key) const {
    if (const auto data = dataForKey(key)) return std::string(data->begin(), data->end());
    if (auto text = stringForKey(key)) return text;
    if (exists(key)) return std::string();
    return std::nullopt;
}

bool UserDefaults::keepsTextExactly(std::string_view) const { return true; }

// --- QSettingsDefaults ---

QSettingsDefaults::QSettingsDefaults()
    : settings_(std::make_unique<LockedSettings>(mutex_, QSettings::NativeFormat,
                                                 QSettings::UserScope, QStringLiteral("quorvale"),
                                                 QStringLiteral("Parlowen"))) {
    makePrivate(true);
}

QSettingsDefaults::QSettingsDefaults(const std::filesystem::path& iniFile)
    : settings_(std::make_unique<LockedSettings>(mutex_, QString::fromStdString(iniFile.string()),
                                                 QSettings::IniFormat)) {
    // The folder was chosen by the caller and may be shared (a temporary folder): only a
    // missing one is made, and made private.
    makePrivate(false);
}

QSettingsDefaults::~QSettingsDefaults() {
    std::lock_guard lock(mutex_);
    syncPrivately();
}

std::filesystem::path QSettingsDefaults::fileName() const {
    std::lock_guard lock(mutex_);
    return std::filesystem::path(settings_->fileName().toStdString());
}

// QSettings writes a temporary file and renames it over the old one, giving the new file the
// old file's mode, or the umask's (0644 under 022) when there was none. So the file is made
// here, empty and 0600, before QSettings first writes it, and every later write (also
// QSettings' own deferred ones) keeps that mode, at no cost per write. The private folder
// keeps others out should the file be replaced some other way. A umask around the writes
// would not do: it is process-wide and races other threads' files.
//
// Settings written by an earlier version are tightened at every start rather than once: two
// stats, nothing to remember, and a mode loosened since (a restore, a copy) is mended too.
void QSettingsDefaults::makePrivate(bool ownFolder) {
    const std::filesystem::path file(settings_->fileName().toStdString());
    try {
        platform::paths::createPrivateDirectories(file.parent_path());
        if (ownFolder) platform::paths::restrictToOwner(file.parent_path());
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        platform::paths::restrictToOwner(file);
    } catch (const std::system_error&) {
        // A folder that cannot be made or changed: QSettings then fails its writes (status()),
        // as it would without this step.
    }
}

void QSettingsDefaults::syncPrivately() {
    settings_->sync();
    try {
        platform::paths::restrictToOwner(settings_->fileName().toStdString());
    } catch (const std::system_error&) {
        // The folder is private; a file whose mode cannot be changed is not ours to fix here.
    }
}

bool QSettingsDefaults::exists(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return settings_->contains(qkey(key));
}

bool QSettingsDefaults::boolForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return settings_->value(qkey(key)).toBool();
}

std::int64_t QSettingsDefaults::integerForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    bool ok = false;
    const auto v = settings_->value(qkey(key)).toLongLong(&ok);
    return ok ? v : 0;
}

std::optional<std::string> QSettingsDefaults::stringForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const QVariant v = settings_->value(qkey(key));
    if (!v.isValid()) return std::nullopt;
    // Byte arrays are data, not text.
    if (v.typeId() == QMetaType::QByteArray) return std::nullopt;
    return v.toString().toStdString();
}

std::optional<std::vector<std::uint8_t>> QSettingsDefaults::dataForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const QVariant v = settings_->value(qkey(key));
    if (!v.isValid() || v.typeId() != QMetaType::QByteArray) return std::nullopt;
    const QByteArray bytes = v.toByteArray();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string QSettingsDefaults::fileText() const {
    std::ifstream in(settings_->fileName().toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> QSettingsDefaults::textForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return textLocked(key);
}

std::optional<std::string> QSettingsDefaults::textLocked(std::string_view key) const {
    if (!settings_->contains(qkey(key))) return std::nullopt;
    const QVariant v = settings_->value(qkey(key));
    if (v.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = v.toByteArray();
        return std::string(bytes.begin(), bytes.end());
    }
    if (v.typeId() == QMetaType::QString) return v.toString().toStdString();
    // A list has lost its quotes and separators, and a value of a type unknown here did not
    // load at all: only the file still holds them whole. (QSettings' native form on this
    // platform is this same INI form.)
    if (auto text = iniValueText(fileText(), key)) return text;
    return v.toString().toStdString();
}

bool QSettingsDefaults::keepsTextExactly(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (!settings_->contains(qkey(key))) return true;
    if (iniValueRunsOn(fileText(), key)) return false;
    // Bytes are written as they were read.
    if (settings_->value(qkey(key)).typeId() == QMetaType::QByteArray) return true;
    const std::string text = textLocked(key).value_or("");
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void QSettingsDefaults::setBool(std::string_view key, bool value) {
    std::lock_guard lock(mutex_);
    settings_->setValue(qkey(key), value);
}

void QSettingsDefaults::setInteger(std::string_view key, std::int64_t value) {
    std::lock_guard lock(mutex_);
    settings_->setValue(qkey(key), static_cast<qlonglong>(value));
}

void QSettingsDefaults::setString(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    settings_->setValue(qkey(key), qkey(value));
}

void QSettingsDefaults::setData(std::string_view key, const std::vector<std::uint8_t>& value) {
    std::lock_guard lock(mutex_);
    settings_->setValue(qkey(key), QByteArray(reinterpret_cast<const char*>(value.data()),
                                              static_cast<qsizetype>(value.size())));
}

void QSettingsDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    settings_->remove(qkey(key));
}

void QSettingsDefaults::sync() {
    std::lock_guard lock(mutex_);
    syncPrivately();
}

std::optional<std::filesystem::path> QSettingsDefaults::copyFileAside() {
    // Under the lock: no write of this store, also no deferred one, changes the file meanwhile.
    std::lock_guard lock(mutex_);
    return copyBeside(settings_->fileName().toStdString(), "unreadable");
}

// --- InMemoryDefaults ---

std::optional<InMemoryDefaults::Value> InMemoryDefaults::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void InMemoryDefaults::put(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

bool InMemoryDefaults::exists(std::string_view key) const { return get(key).has_value(); }

bool InMemoryDefaults::boolForKey(std::string_view key) const {
    const auto v = get(key);
    if (!v) return false;
    if (const auto* b = std::get_if<bool>(&*v)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&*v)) return *i != 0;
    if (const auto* s = std::get_if<std::string>(&*v)) return *s == "true" || *s == "1";
    return false;
}

std::int64_t InMemoryDefaults::integerForKey(std::string_view key) const {
    const auto v = get(key);
    if (!v) return 0;
    if (const auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    if (const auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    return 0;
}

std::optional<std::string> InMemoryDefaults::stringForKey(std::string_view key) const {
    const auto v = get(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&*v)) return *s;
    if (const auto* b = std::get_if<bool>(&*v)) return std::string(*b ? "true" : "false");
    if (const auto* i = std::get_if<std::int64_t>(&*v)) return std::to_string(*i);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> InMemoryDefaults::dataForKey(std::string_view key) const {
    const auto v = get(key);
    if (!v) return std::nullopt;
    if (const auto* d = std::get_if<std::vector<std::uint8_t>>(&*v)) return *d;
    return std::nullopt;
}

void InMemoryDefaults::setBool(std::string_view key, bool value) { put(key, value); }
void InMemoryDefaults::setInteger(std::string_view key, std::int64_t value) { put(key, value); }
void InMemoryDefaults::setString(std::string_view key, std::string_view value) {
    put(key, std::string(value));
}
void InMemoryDefaults::setData(std::string_view key, const std::vector<std::uint8_t>& value) {
    put(key, value);
}
void InMemoryDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

}  // namespace platform::settings
