#pragma once

#include <string>
#include <string_view>

namespace mrn::backend::varnel {

// The only HTTP status, and the only envelope "code", that counts as success.
inline constexpr int HTTP_OK = 200;
// Page size of the agent list.
inline constexpr int ITEMS_PER_PAGE = 16;
// Most pages fetched for the agent list.
inline constexpr int MAX_PAGES = 100;

// Where the framework server listens when nothing else is configured.
inline constexpr std::string_view DEFAULT_BASE_URL = "http://127.0.0.1:8002";

// Operation paths of the framework server. The chat client resolves them
// against the base URL; query parameters are added by the HTTP client.
inline constexpr std::string_view API_USER = "/api/user";                  // GET info, POST {"autoExecute"}
inline constexpr std::string_view API_AUTH_USER = "/api/auth/user";        // GET user_sub, auto_execute
inline constexpr std::string_view API_LLM = "/api/llm";                    // GET model list
inline constexpr std::string_view API_APP = "/api/app";                    // GET ?page=N, POST new agent
inline constexpr std::string_view API_MCP = "/api/mcp";                    // POST new MCP service
inline constexpr std::string_view API_CHAT = "/api/chat";                  // POST chat request or tool answer
inline constexpr std::string_view API_STOP = "/api/stop";                  // POST ?taskId=T
inline constexpr std::string_view API_CONVERSATION = "/api/conversation";  // GET list, POST ?llm_id=L

// Query parameter names.
inline constexpr std::string_view QUERY_PAGE = "page";        // GET /api/app
inline constexpr std::string_view QUERY_TASK_ID = "taskId";   // POST /api/stop
inline constexpr std::string_view QUERY_LLM_ID = "llm_id";    // POST /api/conversation
inline constexpr std::string_view QUERY_INSTALL = "install";  // POST /api/mcp/{id}/install, value "true"

// Paths that carry an id. The id is percent-encoded (everything except
// letters, digits and "-._~", and the dots of an id that is "." or ".."), so
// that an odd id can never leave its path segment; ordinary ids (UUIDs, hex
// strings) come out unchanged.
std::string api_app_path(std::string_view app_id);              // POST: publish the agent
std::string api_mcp_path(std::string_view service_id);          // GET status, POST {"active": true}
std::string api_mcp_install_path(std::string_view service_id);  // POST ?install=true
std::string api_record_path(std::string_view conversation_id);  // GET records of a conversation

// One path segment with every byte outside the unreserved set percent-encoded.
std::string encode_path_segment(std::string_view segment);

}  // namespace mrn::backend::varnel
