/*
 * Keeps one HTTP client for the managers that share it and wraps the requests sent through it.
 * request() merges the headers, then takes the client from get_client(), which builds one from
 * client_options() on first use or after close(). The pair client_ and closed_ is the state behind
 * this: close() leaves the pointer in place and sets the flag, so both must be checked to know
 * whether a client is open.
 */
#include "backend/varnel/services/http.h"
#include "core/json_text.h"

#include "core/async.h"
#include "log/manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace mrn::backend::varnel {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The size test must come first: this form of std::equal reads as many characters from b as a
    // has. The casts matter because std::tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Sets `name` to `value`, replacing an entry of the same name.
void put(core::Headers& headers, const std::string& name, const std::string& value) {
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
    if (it == headers.end()) {
        headers.emplace_back(name, value);
    } else {
        // Keeps the position and spelling of the first entry: an extra "authorization" changes the
        // value under "Authorization" and adds no second one.
        it->second = value;
    }
}

}  // namespace

VarnelHttpManager::VarnelHttpManager(asio::any_io_executor executor, std::string base_url, std::string auth_token)
    : executor_(std::move(executor)),
      base_url_(core::strip_trailing_slashes(base_url)),
      auth_token_(std::move(auth_token)),
      logger_(&log::get_logger("backend.varnel.services.http")) {}

VarnelHttpManager::~VarnelHttpManager() {
    // A running request may still share the client, so dropping this pointer alone would not close
    // it.
    if (client_) {
        client_->close();
    }
}

std::string VarnelHttpManager::get_host_header() const { return core::url_authority(base_url_); }

core::HttpClientOptions VarnelHttpManager::client_options() const {
    core::HttpClientOptions options;
    options.timeouts.connect = CONNECT_TIMEOUT;
    options.timeouts.read = READ_TIMEOUT;
    options.timeouts.write = WRITE_TIMEOUT;
    options.timeouts.total = std::nullopt;  // an answer may stream for as long as it keeps talking
    options.verify_tls = true;
    options.accept_encoding = std::string(ACCEPT_ENCODING);
    options.default_headers = {
        {"Accept", std::string(ACCEPT)},
        {"Connection", std::string(CONNECTION)},
        {"Content-Type", std::string(CONTENT_TYPE)},
    };
    if (!auth_token_.empty()) {
        options.default_headers.emplace_back("Authorization", "Bearer " + auth_token_);
    }
    return options;
}

std::shared_ptr<core::HttpClient> VarnelHttpManager::get_client() {
    if (!client_ || closed_) {
        client_ = std::make_shared<core::HttpClient>(executor_, client_options());
        // Without this reset the next call would take the new client for a closed one and build
        // another.
        closed_ = false;
        logger_->debug("HTTP 客户端已创建 - URL: %s", base_url_);
    }
    return client_;
}

bool VarnelHttpManager::has_open_client() const { return client_ != nullptr && !closed_; }

core::Headers VarnelHttpManager::build_headers(const core::Headers& extra_headers) const {
    core::Headers headers;
    headers.emplace_back("Host", get_host_header());
    if (!auth_token_.empty()) {
        headers.emplace_back("Authorization", "Bearer " + auth_token_);
    }
    // Runs last so that callers can override Host and Authorization; if two extras have the same
    // name, the later value stays.
    for (const auto& [name, value] : extra_headers) {
        put(headers, name, value);
    }
    return headers;
}

std::string VarnelHttpManager::url_for(std::string_view path) const {
    return core::resolve_url(base_url_, std::string(path));
}

asio::awaitable<core::HttpResponse> VarnelHttpManager::request(core::HttpRequest request) {
    request.headers = build_headers(request.headers);
    // Held for the whole request: a close() meanwhile must not free it.
    const std::shared_ptr<core::HttpClient> client = get_client();
    co_return co_await client->request(std::move(request));
}

void VarnelHttpManager::close() {
    if (!has_open_client()) {
        return;
    }
    client_->close();
    closed_ = true;
    logger_->info("HTTP 客户端已关闭");
}

std::string format_headers(const core::Headers& headers) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Masking comes before the values enter the JSON. A name listed twice in the same spelling
    // keeps its last value.
    for (const auto& [name, value] : core::redact_headers(headers)) {
        out[name] = value;
    }
    return core::json_dump(out);
}

}  // namespace mrn::backend::varnel
