#include "backend/varnel/wire/constants.h"

namespace mrn::backend::varnel {

std::string encode_path_segment(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // "." and ".." would be read as dot-segments when the path is resolved.
    if (segment == "." || segment == "..") {
        return segment.size() == 1 ? "%2E" : "%2E%2E";
    }
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

namespace {
// Only the id is encoded. The base and the tail are appended as they are, so the slash in
// "/install" stays a separator.
std::string join(std::string_view base, std::string_view id, std::string_view tail = {}) {
    std::string path(base);
    path.push_back('/');
    path += encode_path_segment(id);
    path += tail;
    return path;
}
}  // namespace

std::string api_app_path(std::string_view app_id) { return join(API_APP, app_id); }
std::string api_mcp_path(std::string_view service_id) { return join(API_MCP, service_id); }
std::string api_mcp_install_path(std::string_view service_id) { return join(API_MCP, service_id, "/install"); }
std::string api_record_path(std::string_view conversation_id) { return join("/api/record", conversation_id); }

}  // namespace mrn::backend::varnel
