#include "prompts/NamedPromptStore.hpp"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>

namespace parlowen {

namespace settings = platform::settings;

namespace {

NamedPrompt makePrompt(std::string name, std::string text) {
    return NamedPrompt{QUuid::createUuid(), std::move(name), std::move(text)};
}

}  // namespace

NamedPromptStore::NamedPromptStore(std::shared_ptr<settings::UserDefaults> defaults,
                                   QObject* parent)
    : QObject(parent),
      defaults_(defaults ? std::move(defaults) : settings::UserDefaults::standard()) {
    onActivePromptChanged = nullptr;
    Loaded loaded = loadPrompts();
    prompts_ = std::move(loaded.prompts);
    activePromptID_ = loaded.activePromptID;
    // The legacy key is gone once loading has read it: write the new list now, so the old
    // prompt survives even if the process ends before anything else is saved.
    if (loaded.migrated) save();
}

std::optional<NamedPrompt> NamedPromptStore::activePrompt() const {
    for (const NamedPrompt& prompt : prompts_) {
        if (prompt.id == activePromptID_) return prompt;
    }
    return std::nullopt;
}

std::optional<std::vector<NamedPrompt>> NamedPromptStore::decodePrompts(
    const std::vector<std::uint8_t>& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    std::vector<NamedPrompt> prompts;
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject()) return std::nullopt;
        const QJsonObject object = element.toObject();
        const QJsonValue id = object.value("id");
        const QJsonValue name = object.value("name");
        const QJsonValue text = object.value("text");
        if (!id.isString() || !name.isString() || !text.isString()) return std::nullopt;
        const std::optional<QUuid> uuid = uuidFromString(id.toString().toStdString());
        if (!uuid) return std::nullopt;
        prompts.push_back({*uuid, name.toString().toStdString(), text.toString().toStdString()});
    }
    return prompts;
}

std::vector<std::uint8_t> NamedPromptStore::encodePrompts(const std::vector<NamedPrompt>& prompts) {
    QJsonArray array;
    for (const NamedPrompt& prompt : prompts) {
        QJsonObject object;
        object.insert("id", QString::fromStdString(uuidString(prompt.id)));
        object.insert("name", QString::fromStdString(prompt.name));
        object.insert("text", QString::fromStdString(prompt.text));
        array.append(object);
    }
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    return {json.begin(), json.end()};
}

std::string NamedPromptStore::unreadablePromptsBackupKey(int number) {
    std::string key(kUnreadablePromptsBackupKey);
    if (number > 1) key += "." + std::to_string(number);
    return key;
}

bool NamedPromptStore::holdsUnreadableList(const settings::UserDefaults& defaults) {
    const std::optional<std::vector<std::uint8_t>> data = defaults.dataForKey(kPromptsKey);
    return !(data && decodePrompts(*data)) && defaults.exists(kPromptsKey);
}

void NamedPromptStore::keepUnreadableList() {
    // A copy that would not hold the stored bytes as they stand (a value that took in the lines
    // after it, a text rewritten in another encoding) is left out: the copy of the whole file
    // made at launch holds them.
    if (!defaults_->keepsTextExactly(kPromptsKey)) return;
    const std::string text = defaults_->textForKey(kPromptsKey).value_or("");
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Beside every copy kept before, which may be all that is left of an earlier list; one
    // that holds these very bytes already keeps them.
    for (int number = 1;; ++number) {
        const std::string key = unreadablePromptsBackupKey(number);
        if (!defaults_->exists(key)) {
            defaults_->setData(key, bytes);
            return;
        }
        if (defaults_->dataForKey(key) == bytes) return;
    }
}

NamedPromptStore::Loaded NamedPromptStore::loadPrompts() {
    const std::optional<std::vector<std::uint8_t>> data = defaults_->dataForKey(kPromptsKey);
    std::optional<std::vector<NamedPrompt>> prompts = data ? decodePrompts(*data) : std::nullopt;
    if (prompts && !prompts->empty()) {
        const std::optional<std::string> stored = defaults_->stringForKey(kActivePromptIDKey);
        const std::optional<QUuid> active = stored ? uuidFromString(*stored) : std::nullopt;
        const QUuid activeID = active ? *active : prompts->front().id;
        return {std::move(*prompts), activeID, false};
    }
    // A list we cannot read may still be the user's work (a newer format, a damaged file, a
    // value that lost its form as bytes): keep it aside, whatever it holds, rather than let
    // the fresh list overwrite it.
    if (!prompts && defaults_->exists(kPromptsKey)) keepUnreadableList();
    const std::string legacy = defaults_->stringForKey(kLegacyPromptKey).value_or("");
    NamedPrompt prompt = makePrompt("Default", legacy);
    defaults_->remove(kLegacyPromptKey);
    const QUuid id = prompt.id;
    return {{std::move(prompt)}, id, true};
}

void NamedPromptStore::save() {
    defaults_->setData(kPromptsKey, encodePrompts(prompts_));
    defaults_->setString(kActivePromptIDKey, uuidString(activePromptID_));
}

void NamedPromptStore::setPrompts(std::vector<NamedPrompt> prompts) {
    if (prompts == prompts_) {
        prompts_ = std::move(prompts);
        return;
    }
    prompts_ = std::move(prompts);
    emit promptsChanged();
}

void NamedPromptStore::setActivePromptID(const QUuid& id) {
    if (id == activePromptID_) return;
    activePromptID_ = id;
    emit activePromptIDChanged();
}

void NamedPromptStore::addPrompt(const std::string& name, const std::string& text) {
    std::vector<NamedPrompt> prompts = prompts_;
    prompts.push_back(makePrompt(name, text));
    setPrompts(std::move(prompts));
    save();
}

void NamedPromptStore::deletePrompt(QUuid id) {
    if (prompts_.size() < 2) return;
    std::vector<NamedPrompt> remaining;
    std::copy_if(prompts_.begin(), prompts_.end(), std::back_inserter(remaining),
                 [&](const NamedPrompt& prompt) { return prompt.id != id; });
    // A stored list may carry one id several times; removing them all must not empty it.
    if (remaining.empty()) return;
    setPrompts(std::move(remaining));
    if (activePromptID_ == id) {
        setActivePromptID(prompts_.front().id);
        if (onActivePromptChanged) onActivePromptChanged();
    }
    save();
}

void NamedPromptStore::updatePrompt(QUuid id, const std::string& name, const std::string& text) {
    const auto found = std::find_if(prompts_.begin(), prompts_.end(),
                                    [&](const NamedPrompt& prompt) { return prompt.id == id; });
    if (found == prompts_.end()) return;
    // Two edits of the list, each announced, changed or not.
    found->name = name;
    emit promptsChanged();
    found->text = text;
    emit promptsChanged();
    save();
    if (activePromptID_ == id && onActivePromptChanged) onActivePromptChanged();
}

void NamedPromptStore::setActivePrompt(QUuid id) {
    const bool known = std::any_of(prompts_.begin(), prompts_.end(),
                                   [&](const NamedPrompt& prompt) { return prompt.id == id; });
    if (!known) return;
    setActivePromptID(id);
    save();
    if (onActivePromptChanged) onActivePromptChanged();
}

}  // namespace parlowen
