/*
 * Reads the TOML model catalogue compiled into the program into a list of TranscriptionModelConfig
 * sorted by size, and keeps that list for the rest of the process. readCatalogue checks the
 * document's shape and, through EntryReader, each entry's typed fields, throwing Unreadable with a
 * message that names the failing key; parse_models_toml turns that into a std::runtime_error.
 * models_catalogue builds the list on first use under a mutex and then hands out the same list
 * without locking; the lookups and the public listing read from it.
 */
#include "quorvale/core/models/config.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <toml++/toml.h>

#include "call.hpp"
#include "models_toml.hpp"  // generated: kModelsToml, the text of models.toml
#include "quorvale/core/error.hpp"

namespace quorvale::core {
namespace {

constexpr std::string_view kTarget = "quorvale_core::models::config";

// Thrown only by this file's parsing and caught by parse_models_toml; reason is the text that
// follows its prefix there.
struct Unreadable {
    std::string reason;
};

std::string_view typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        default:
            return "nothing";
    }
}

class EntryReader {
  public:
    EntryReader(std::string_view id, const toml::table& table) : id_(id), table_(table) {}

    // An optional key that is absent gives no value, but a present key of another TOML type throws
    // even when optional, so a mistyped optional field is reported rather than dropped.
    std::optional<std::string> text(std::string_view key, bool required) const {
        const toml::node* node = find(key, required);
        if (!node) return std::nullopt;
        const auto* value = node->as_string();
        if (!value) throw wrongType(key, "string", *node);
        return value->get();
    }

    template <typename Int>
    std::optional<Int> integer(std::string_view key, bool required) const {
        const toml::node* node = find(key, required);
        if (!node) return std::nullopt;
        const auto* value = node->as_integer();
        if (!value) throw wrongType(key, "integer", *node);
        // Example: size_mb = -1 read as std::uint32_t fails the lower bound and throws with "-1 is
        // out of range 0..4294967295".
        const std::int64_t v = value->get();
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
            throw Unreadable{
                fmt::format("transcription_models.\"{}\".{}: {} is out of range {}..{}", id_, key,
                            v, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max())};
        }
        return static_cast<Int>(v);
    }

  private:
    const toml::node* find(std::string_view key, bool required) const {
        const toml::node* node = table_.get(key);
        if (!node && required) {
            throw Unreadable{
                fmt::format("transcription_models.\"{}\": missing field `{}`", id_, key)};
        }
        return node;
    }

    Unreadable wrongType(std::string_view key, std::string_view expected,
                         const toml::node& node) const {
        return Unreadable{fmt::format("transcription_models.\"{}\".{}: expected {}, found {}", id_,
                                      key, expected, typeName(node))};
    }

    // Borrowed from the entry's key, so a reader must not outlive the table it reads.
    std::string_view id_;
    const toml::table& table_;
};

std::vector<TranscriptionModelConfig> readCatalogue(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text, std::string_view("models.toml"));
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        throw Unreadable{
            fmt::format("{} at line {} column {}", e.description(), where.line, where.column)};
    }
    const toml::node* modelsNode = root.get("transcription_models");
    if (!modelsNode) throw Unreadable{"missing field `transcription_models`"};
    const toml::table* models = modelsNode->as_table();
    if (!models) {
        throw Unreadable{
            fmt::format("transcription_models: expected table, found {}", typeName(*modelsNode))};
    }

    std::vector<TranscriptionModelConfig> list;
    for (const auto& [key, node] : *models) {
        const toml::table* entry = node.as_table();
        if (!entry) {
            throw Unreadable{fmt::format("transcription_models.\"{}\": expected table, found {}",
                                         key.str(), typeName(node))};
        }
        const EntryReader r(key.str(), *entry);
        TranscriptionModelConfig c;
        // Required fields are dereferenced at once: find has already thrown for a missing key, so
        // the optional is never empty here.
        c.name = *r.text("name", true);
        c.description = *r.text("description", true);
        c.filename = *r.text("filename", true);
        c.download_url = *r.text("download_url", true);
        c.size_mb = *r.integer<std::uint32_t>("size_mb", true);
        c.encoder_url = r.text("encoder_url", false);
        c.encoder_filename = r.text("encoder_filename", false);
        c.model_type = *r.text("model_type", true);
        c.threads = r.integer<std::int32_t>("threads", false);
        list.push_back(std::move(c));
    }
    // Ascending by size_mb, and stable, so entries of equal size keep the order the table gave
    // them: sizes 142, 75, 75 come out as 75, 75, 142 with the two 75s in their earlier order.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.size_mb < b.size_mb; });
    return list;
}

// Built once; a failed build leaves it empty so the next use tries again.
std::mutex g_buildMutex;
std::unique_ptr<const std::vector<TranscriptionModelConfig>> g_storage;
std::atomic<const std::vector<TranscriptionModelConfig>*> g_catalogue{nullptr};

std::vector<TranscriptionModelConfig> load_models_config() {
    return parse_models_toml(std::string_view(kModelsToml, sizeof(kModelsToml)));
}

}  // namespace

std::vector<TranscriptionModelConfig> parse_models_toml(std::string_view text) {
    try {
        return readCatalogue(text);
    } catch (const Unreadable& e) {
        // A build defect, not an expected result: the calling operation reports it as an
        // internal failure and logs it.
        throw std::runtime_error("Failed to parse embedded models.toml: " + e.reason);
    }
}

// Double-checked: the acquire load sees a list only after the release store below, which follows
// its full construction, and the second check under the mutex keeps two first callers from both
// building it. If load_models_config throws, neither g_storage nor g_catalogue changes and the
// exception reaches the caller. The returned reference stays valid because g_storage is never
// reset here.
const std::vector<TranscriptionModelConfig>& models_catalogue() {
    if (const auto* list = g_catalogue.load(std::memory_order_acquire)) return *list;
    std::lock_guard<std::mutex> lock(g_buildMutex);
    if (const auto* list = g_catalogue.load(std::memory_order_relaxed)) return *list;
    g_storage = std::make_unique<const std::vector<TranscriptionModelConfig>>(load_models_config());
    g_catalogue.store(g_storage.get(), std::memory_order_release);
    return *g_storage;
}

// Linear search by file name; the first match wins, and the pointer points into list, so it lives
// as long as list does. Gives nullptr when nothing matches.
const TranscriptionModelConfig* find_catalogue_model(
    const std::vector<TranscriptionModelConfig>& list, std::string_view filename) {
    for (const auto& entry : list) {
        if (entry.filename == filename) return &entry;
    }
    return nullptr;
}

const TranscriptionModelConfig* find_catalogue_model(std::string_view filename) {
    return find_catalogue_model(models_catalogue(), filename);
}

std::vector<TranscriptionModelConfig> get_available_transcription_models() {
    // Returns a copy of the cached list, so a caller may keep or change it without touching the
    // shared one.
    return detail::runOperation(kTarget, "get_available_transcription_models",
                                [] { return models_catalogue(); });
}

}  // namespace quorvale::core
