#pragma once

// The backends as data: one descriptor per backend says what it is called,
// where its settings are stored, which of them the settings screen shows,
// how they are checked against the live endpoint and how its client is
// made. The settings screen and the factory read this table and know no
// backend by name.

#include "backend/base.h"
#include "config/model.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::log {
class Logger;
}

namespace mrn::backend {

// One setting of a backend: a labelled text field on the settings screen.
struct SettingField {
    // The field's id, which the settings screen gives its input too.
    std::string_view id{};
    std::string_view label{};
    std::string_view placeholder{};
    // Shown masked.
    bool secret = false;
    // Used and stored without surrounding white space. The other fields are
    // stored as typed and stripped only for the check.
    bool trimmed = false;
    // The check fails with this text, without asking the endpoint, while the
    // stripped value is empty; an empty text makes the field optional.
    std::string_view required_message{};
    // The id of the field's row on the settings screen; empty for none.
    std::string_view row_id{};
    // Where the value lives in the backend's section of the configuration.
    std::string (*load)(const config::ConfigModel& settings) = nullptr;
    void (*store)(config::ConfigModel& settings, const std::string& value) = nullptr;
};

// The values of a backend's fields by field id.
using FieldValues = std::map<std::string, std::string, std::less<>>;

// How a live check ended: passed or not, and what to tell the user.
struct CheckVerdict {
    bool ok = false;
    std::string message;
    // Why it failed, one line (core/failure_cause.h); empty when unknown.
    std::string cause{};
};

// The model names an endpoint offers, or why they could not be read.
struct ModelList {
    bool ok = false;
    std::vector<std::string> names{};
    std::string cause{};
};

// The live checks of an endpoint. They belong to the tool layer, above this
// one, so whoever runs a descriptor's check hands them in.
class EndpointChecks {
public:
    virtual ~EndpointChecks() = default;
    // An OpenAI-compatible chat endpoint and model.
    virtual asio::awaitable<CheckVerdict> chat_endpoint(std::string url, std::string key, std::string model) = 0;
    // An agent-framework server.
    virtual asio::awaitable<CheckVerdict> agent_framework(std::string url, std::string key) = 0;
    // The models an OpenAI-compatible endpoint lists (GET {url}/models).
    virtual asio::awaitable<ModelList> chat_models(std::string url, std::string key) = 0;
};

struct BackendDescriptor {
    config::Backend value{};
    // The name the settings screen's backend button shows.
    std::string_view label{};
    // The settings, in the order the settings screen shows them.
    std::vector<SettingField> fields{};
    // Its client talks to an agent framework (LLMClientBase::agent_framework()
    // is not null): the settings screen shows the switch of the framework's
    // automatic tool execution below the fields.
    bool agent_framework = false;
    // Makes the client for `values`; connects nothing.
    std::unique_ptr<LLMClientBase> (*make_client)(const asio::any_io_executor& executor,
                                                  const FieldValues& values) = nullptr;
    // Checks `values` (stripped, every required one given) against the live
    // endpoint; logs to `logger` what it checks.
    asio::awaitable<CheckVerdict> (*check)(EndpointChecks& checks, FieldValues values, log::Logger& logger) = nullptr;
    // The field whose value is one of the endpoint's models, and how the
    // names are read (with the stripped values); none for a backend
    // without such a field.
    std::string_view model_field{};
    asio::awaitable<ModelList> (*list_models)(EndpointChecks& checks, FieldValues values) = nullptr;

    // The field `id`, or null when the backend has none.
    [[nodiscard]] const SettingField* field(std::string_view id) const;
    // The stored values of the fields.
    [[nodiscard]] FieldValues load(const config::ConfigModel& settings) const;
    // Makes this the configured backend and stores `values` (the fields
    // missing there are left as they are).
    void store(config::ConfigModel& settings, const FieldValues& values) const;
};

// Every backend, in the order the settings screen's backend button goes
// through them.
std::span<const BackendDescriptor> backend_descriptors();
// The descriptor of `backend`, or null when it has none.
const BackendDescriptor* find_descriptor(config::Backend backend);
// The descriptor after that of `backend`: the first after the last.
const BackendDescriptor& next_descriptor(config::Backend backend);

}  // namespace mrn::backend
