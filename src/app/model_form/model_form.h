#pragma once

// The two-section form of the LLM and its embedding model, shared by the
// deployment assistant's configuration screen and the LLM settings tool:
// inputs, one status line per section, a check against the live endpoint
// one second after the last edit of a section, and the rule that enables the
// host's action button.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "core/task_set.h"
#include "deploy/models.h"
#include "tui/tree/widget.h"

namespace mrn::tui {
class Input;
class Static;
}  // namespace mrn::tui

namespace mrn::app {

// A row of a form: `label` (class "form-label") and `element` (class
// "form-input") side by side, in a box of class "form-row".
std::shared_ptr<tui::Widget> form_row(const std::string& label, std::shared_ptr<tui::Widget> element);

enum class ValidationStatus { PENDING, VALIDATING, VALID, INVALID, NOT_REQUIRED };

// "pending", "validating", "valid", "invalid", "not_required".
std::string_view to_string(ValidationStatus status);

// Where the two hosts differ.
struct ModelFormHost {
    // A page of the form's tabs before the two sections' pages.
    struct Page {
        std::string id;
        std::string title;
        std::shared_ptr<tui::Widget> content;
    };

    // The deployment screen (rule A, tool calling required, result
    // notifications, status row after the model, a time-out row) or the LLM
    // settings screen (rule B, max tokens and temperature edits check too).
    bool deployment = true;
    // The record the form edits and that performs the checks.
    deploy::LLMConfig* llm = nullptr;
    deploy::EmbeddingConfig* embedding = nullptr;
    std::function<asio::awaitable<deploy::ProbeVerdict>()> validate_llm;
    std::function<asio::awaitable<deploy::ProbeVerdict>()> validate_embedding;
    // The host's own reason to require the embedding section (full mode, or
    // the RAG environment file exists).
    std::function<bool()> embedding_required;
    // Enables or disables the host's action button.
    std::function<void(bool enabled)> set_action_enabled;
    // The pages: the host's own first, then "LLM 配置" and "Embedding 配置".
    std::vector<Page> leading_pages;
    std::string llm_page_id = "llm";
    std::string embedding_page_id = "embedding";
};

class ModelSettingsForm : public tui::Widget {
public:
    static constexpr tui::Duration DEBOUNCE_DELAY{1000};

    explicit ModelSettingsForm(ModelFormHost host);
    ~ModelSettingsForm() override;

    void compose() override;
    void on_mount() override;
    void on_unmount() override;

    // Edits (the hosts' inputs route here).
    void on_llm_field_changed();
    void on_embedding_field_changed();

    [[nodiscard]] bool _should_validate_llm() const;
    [[nodiscard]] bool _should_validate_embedding() const;
    [[nodiscard]] bool _is_embedding_required() const;
    // Start state; the deployment screen runs it again after a mode change.
    void _initialize_validation_status();
    // Enables the action button exactly when both sections allow it.
    void _update_action_button_state();
    void _collect_llm_config();
    void _collect_embedding_config();

    ValidationStatus llm_validation_status = ValidationStatus::PENDING;
    ValidationStatus embedding_validation_status = ValidationStatus::PENDING;

private:
    struct Section;
    [[nodiscard]] std::string text_of(std::string_view id) const;
    void set_status_line(std::string_view id, const std::string& text, std::string_view style);
    void schedule(Section& section, bool llm);
    void start_check(bool llm);
    // The status, its line and the button after a check (or at its start).
    void show_verdict(bool llm, ValidationStatus status, const std::string& line);
    // Marks the section as checking, collects its inputs and awaits the
    // record's check; nothing when an edit came meanwhile.
    static asio::awaitable<std::optional<core::Outcome<deploy::ProbeVerdict>>> run_check(
        std::shared_ptr<ModelSettingsForm> self, bool llm, int generation);
    static asio::awaitable<void> _validate_llm_config(std::shared_ptr<ModelSettingsForm> self, int generation);
    static asio::awaitable<void> _validate_embedding_config(std::shared_ptr<ModelSettingsForm> self, int generation);
    void notify(const std::string& message, bool error);

    ModelFormHost host_;
    std::unique_ptr<core::TaskSet> tasks_;
    std::unique_ptr<Section> llm_section_;
    std::unique_ptr<Section> embedding_section_;
};

}  // namespace mrn::app
