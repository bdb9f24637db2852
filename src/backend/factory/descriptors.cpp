/*
 * Holds a static table with one entry per backend, whose functions tie each setting to a member of
 * the configuration and build or check that backend's client. A caller picks an entry with
 * find_descriptor or next_descriptor, calls load to copy the settings into a map keyed by field
 * id, and hands that map to make_client, check or list_models; store writes such a map back. The
 * ids link these steps, as the functions read the map by the constants the fields are declared
 * with. The table is built at first use and not changed afterwards, so pointers into it stay valid
 * until static destruction.
 */
#include "backend/factory/descriptors.h"

#include "backend/openai/client.h"
#include "backend/varnel/client.h"
#include "log/manager.h"

#include <utility>

namespace mrn::backend {

namespace {

// Both backends use the same ids for address and key, so a map filled for one also has entries the
// other can read.
constexpr std::string_view URL = "base-url";
constexpr std::string_view KEY = "api-key";
constexpr std::string_view MODEL = "model-input";

// The accessors are plain function pointers, so only lambdas without captures can be passed. The
// non-empty required_message is what makes the address mandatory.
SettingField url_field(std::string (*load)(const config::ConfigModel&),
                       void (*store)(config::ConfigModel&, const std::string&)) {
    return {.id = URL,
            .label = "Base URL:",
            .placeholder = "",
            .required_message = "Base URL 不能为空",
            .load = load,
            .store = store};
}

// required_message stays empty here, so a missing key does not fail the check.
SettingField key_field(std::string (*load)(const config::ConfigModel&),
                       void (*store)(config::ConfigModel&, const std::string&)) {
    return {.id = KEY,
            .label = "API Key:",
            .placeholder = "API 访问密钥，可选",
            .secret = true,
            .load = load,
            .store = store};
}

// A value of `values`; empty when it is missing.
std::string value_of(const FieldValues& values, std::string_view id) {
    // The map compares with std::less<>, so a string_view is looked up without building a
    // std::string.
    auto it = values.find(id);
    return it == values.end() ? std::string() : it->second;
}

const std::vector<BackendDescriptor>& table() {
    // A function-local static is built on the first call, so the table does not depend on the
    // initialization order of other source files.
    static const std::vector<BackendDescriptor> descriptors{
        {
            .value = config::Backend::OPENAI,
            .label = "OpenAI 大模型接口",
            .fields =
                {
                    url_field([](const config::ConfigModel& c) { return c.openai.base_url; },
                              [](config::ConfigModel& c, const std::string& v) { c.openai.base_url = v; }),
                    key_field([](const config::ConfigModel& c) { return c.openai.api_key; },
                              [](config::ConfigModel& c, const std::string& v) { c.openai.api_key = v; }),
                    {.id = MODEL,
                     .label = "模型:",
                     .placeholder = "模型名称，可选",
                     .trimmed = true,
                     .row_id = "model-section",
                     .load = [](const config::ConfigModel& c) { return c.openai.model; },
                     .store = [](config::ConfigModel& c, const std::string& v) { c.openai.model = v; }},
                },
            .make_client = [](const asio::any_io_executor& executor,
                              const FieldValues& v) -> std::unique_ptr<LLMClientBase> {
                // No explicit TLS choice: the environment decides.
                return std::make_unique<openai::OpenAIClient>(executor, value_of(v, URL), value_of(v, MODEL),
                                                              value_of(v, KEY));
            },
            .check = [](EndpointChecks& checks, FieldValues v, log::Logger& logger) -> asio::awaitable<CheckVerdict> {
                // The map is a by-value parameter and so lives in the coroutine frame across the
                // wait; `checks` and `logger` are references the caller must keep alive until the
                // check ends. The key is left out of the log.
                logger.info("验证 OpenAI 配置 - 端点: %s, 模型: %s", value_of(v, URL), value_of(v, MODEL));
                co_return co_await checks.chat_endpoint(value_of(v, URL), value_of(v, KEY), value_of(v, MODEL));
            },
            .model_field = MODEL,
            .list_models = [](EndpointChecks& checks, FieldValues v) -> asio::awaitable<ModelList> {
                // The model name is not needed here, so the list can be read before a model is
                // chosen.
                co_return co_await checks.chat_models(value_of(v, URL), value_of(v, KEY));
            },
        },
        {
            .value = config::Backend::MIRRANE,
            .label = "Mirrane",
            .fields =
                {
                    url_field([](const config::ConfigModel& c) { return c.mirrane.base_url; },
                              [](config::ConfigModel& c, const std::string& v) { c.mirrane.base_url = v; }),
                    key_field([](const config::ConfigModel& c) { return c.mirrane.api_key; },
                              [](config::ConfigModel& c, const std::string& v) { c.mirrane.api_key = v; }),
                },
            .agent_framework = true,
            .make_client = [](const asio::any_io_executor& executor,
                              const FieldValues& v) -> std::unique_ptr<LLMClientBase> {
                // This entry takes no model and sets neither model_field nor list_models, so
                // list_models is null here and must be tested before it is called.
                return std::make_unique<varnel::VarnelChatClient>(executor, value_of(v, URL), value_of(v, KEY));
            },
            .check = [](EndpointChecks& checks, FieldValues v, log::Logger& logger) -> asio::awaitable<CheckVerdict> {
                logger.info("验证 Mirrane 连接 - 地址: %s", value_of(v, URL));
                co_return co_await checks.agent_framework(value_of(v, URL), value_of(v, KEY));
            },
        },
    };
    return descriptors;
}

}  // namespace

const SettingField* BackendDescriptor::field(std::string_view id) const {
    for (const auto& f : fields) {
        if (f.id == id) {
            // The pointer goes into this descriptor's own vector; one taken from a copied
            // descriptor dies with the copy.
            return &f;
        }
    }
    return nullptr;
}

FieldValues BackendDescriptor::load(const config::ConfigModel& settings) const {
    FieldValues values;
    for (const auto& f : fields) {
        // emplace keeps the first value when an id comes twice, so ids must be unique within a
        // backend.
        values.emplace(std::string(f.id), f.load(settings));
    }
    return values;
}

void BackendDescriptor::store(config::ConfigModel& settings, const FieldValues& values) const {
    // The backend is switched even when `values` is empty.
    settings.backend = value;
    for (const auto& f : fields) {
        // Missing and empty differ: a missing id leaves the setting alone, an id with an empty
        // string overwrites it with an empty one.
        if (auto it = values.find(f.id); it != values.end()) {
            f.store(settings, it->second);
        }
    }
}

std::span<const BackendDescriptor> backend_descriptors() { return table(); }

const BackendDescriptor* find_descriptor(config::Backend backend) {
    for (const auto& d : table()) {
        if (d.value == backend) {
            return &d;
        }
    }
    return nullptr;
}

const BackendDescriptor& next_descriptor(config::Backend backend) {
    const auto& all = table();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].value == backend) {
            // The remainder wraps around: with two entries, index 1 gives (1 + 1) % 2 = 0, the
            // first one.
            return all[(i + 1) % all.size()];
        }
    }
    // A backend without an entry goes to the first one, so the table must not be empty.
    return all.front();
}

}  // namespace mrn::backend
