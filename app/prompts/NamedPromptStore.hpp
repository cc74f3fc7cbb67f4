#pragma once
// The user's named prompts and which one is active, kept in the user defaults. The list never
// becomes empty; every change is saved inside the operation that makes it. GUI thread only.
#include <QObject>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompts/NamedPrompt.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {

class NamedPromptStore : public QObject {
    Q_OBJECT

  public:
    static constexpr std::string_view kPromptsKey = "com.quorvale.namedPrompts";
    static constexpr std::string_view kActivePromptIDKey = "com.quorvale.activePromptID";
    static constexpr std::string_view kLegacyPromptKey = "com.quorvale.whisperInitialPrompt";
    // Where a stored list that cannot be read is kept before a fresh list replaces it. A
    // later one goes beside it, under this key with ".2", ".3" ... appended: a copy is never
    // replaced.
    static constexpr std::string_view kUnreadablePromptsBackupKey =
        "com.quorvale.namedPrompts.unreadable";
    // The key of the `number`th copy (from 1).
    static std::string unreadablePromptsBackupKey(int number);

    // Loads from the given defaults (the process's standard defaults when none).
    explicit NamedPromptStore(std::shared_ptr<platform::settings::UserDefaults> defaults = {},
                              QObject* parent = nullptr);

    const std::vector<NamedPrompt>& prompts() const { return prompts_; }
    const QUuid& activePromptID() const { return activePromptID_; }
    // The prompt carrying activePromptID, if any does.
    std::optional<NamedPrompt> activePrompt() const;

    void addPrompt(const std::string& name, const std::string& text);
    // Ids are taken by value: callers pass ids read from prompts(), which these replace.
    void deletePrompt(QUuid id);
    void updatePrompt(QUuid id, const std::string& name, const std::string& text);
    void setActivePrompt(QUuid id);

    // Called synchronously when the active prompt or its content may have changed.
    std::function<void()> onActivePromptChanged;

    struct Loaded {
        std::vector<NamedPrompt> prompts;
        QUuid activePromptID;
        bool migrated = false;
    };
    // Decodes the stored JSON array; nothing when the bytes are not a readable list.
    static std::optional<std::vector<NamedPrompt>> decodePrompts(
        const std::vector<std::uint8_t>& data);
    static std::vector<std::uint8_t> encodePrompts(const std::vector<NamedPrompt>& prompts);
    // Whether `defaults` hold a stored list that loading cannot read (and keeps aside).
    static bool holdsUnreadableList(const platform::settings::UserDefaults& defaults);

  signals:
    void promptsChanged();
    void activePromptIDChanged();

  private:
    Loaded loadPrompts();
    void keepUnreadableList();
    void save();
    void setPrompts(std::vector<NamedPrompt> prompts);
    void setActivePromptID(const QUuid& id);

    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    std::vector<NamedPrompt> prompts_;
    QUuid activePromptID_;
};

}  // namespace parlowen
