#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mrn::fakes {

using Json = nlohmann::ordered_json;

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> params;  // query parameters, decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (case-insensitive), or "" when absent.
    [[nodiscard]] std::string header(const std::string& name) const;
    [[nodiscard]] bool has_header(const std::string& name) const;
    [[nodiscard]] std::string param(const std::string& name) const;
    // The body parsed as JSON; throws when it is none.
    [[nodiscard]] Json json() const;
};

struct FakeResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // A streamed (chunked) body: each piece is written after its delay.
    struct Piece {
        std::chrono::milliseconds delay{0};
        std::string data;
        // Called (and may block) before the piece is written, after the delay.
        std::function<void()> gate;
    };
    bool streaming = false;
    std::vector<Piece> pieces;
    // Drop the connection after the pieces instead of ending the body.
    bool cut_off = false;

    static FakeResponse json(const Json& body, int status = 200);
    static FakeResponse text(std::string body, int status = 200, std::string content_type = "text/plain");
    static FakeResponse stream(std::vector<Piece> pieces, std::string content_type = "text/event-stream");
};

// A scriptable HTTP server on 127.0.0.1 (or a given loopback address) with a
// free (or given) port, running in its own
// threads. Routes are matched by method and exact path; every request is
// recorded before it is answered. Unrouted requests get 404.
class FakeHttpServer {
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    FakeHttpServer();
    // On `host` (a loopback address such as 127.0.0.2) and `port` (any free
    // one when 0); throws when it cannot bind.
    FakeHttpServer(const std::string& host, int port);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& path = "") const;

    void route(const std::string& method, const std::string& path, Handler handler);
    // Answers successive requests with successive responses; the last repeats.
    void route_sequence(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests_to(const std::string& path) const;
    void clear_requests();
    // Number of streamed responses whose client went away before the end.
    [[nodiscard]] int abandoned_streams() const { return abandoned_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::atomic<int> abandoned_{0};
};

// A port on 127.0.0.1 where nothing listens.
int unused_port();

}  // namespace mrn::fakes
