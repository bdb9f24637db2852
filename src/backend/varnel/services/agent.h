#pragma once

#include "backend/varnel/wire/models.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace mrn::log {
class Logger;
}

namespace mrn::backend::varnel {

class VarnelHttpManager;

// The published agents of the framework, fetched page by page
// (GET /api/app?page=N, 16 per page, at most 100 pages). A page with fewer
// than 16 elements is the last one; elements that are dropped as unreadable
// still count, so one bad element never hides the agents of later pages.
class VarnelAgentManager {
public:
    explicit VarnelAgentManager(VarnelHttpManager& http_manager);

    // The published agents in server order; empty when the list cannot be
    // fetched.
    asio::awaitable<std::vector<VarnelAgent>> get_available_agents();

    // The same list, but nothing when it could not be fetched: a transport
    // failure, an error status or a body that is no JSON on any page, or a
    // first page without the list. A later malformed page only ends the
    // paging, as in get_available_agents().
    asio::awaitable<std::optional<std::vector<VarnelAgent>>> fetch_available_agents();

    // One page: its agents, the number of elements the server sent,
    // "currentPage" and "totalApps". `valid` is false when the page lacked
    // the expected structure (an empty page then).
    struct Page {
        std::vector<VarnelAgent> agents;
        size_t element_count = 0;
        int current_page = 0;
        long long total_apps = 0;
        bool valid = true;
    };
    // Throws core::HttpError for a transport failure and std::runtime_error
    // for an error status or an answer that is no JSON.
    asio::awaitable<Page> _get_agents_page(int page);

    // Every page, until a short one or MAX_PAGES: all their agents, the first
    // page's "totalApps" and whether the first page had the list.
    struct Listing {
        std::vector<VarnelAgent> agents;
        long long total_apps = 0;
        bool first_page_valid = true;
    };
    asio::awaitable<Listing> _get_all_pages();

    // Reads the agents of one "applications" list: objects with a non-empty
    // "appId" and "name"; other elements are skipped.
    std::vector<VarnelAgent> _parse_agent_list(const nlohmann::ordered_json& applications);

private:
    VarnelHttpManager& http_manager_;
    log::Logger* logger_;
};

}  // namespace mrn::backend::varnel
