// SPDX-License-Identifier: Apache-2.0
// Broken and hostile servers behind a question: the user gets a clear
// message, and the window takes the next line as usual.
#include <gtest/gtest.h>

#include <future>

#include "support/run_process.h"
#include "support/temp_home.h"
#include "terminal_fixture.h"

namespace mrn::app::testing {
namespace {

using namespace std::chrono_literals;
using fakes::FakeResponse;

// `text` compressed by the system's gzip.
std::string gzip(const test::TempHome& home, const std::string& text) {
    const auto file = home.root() / "body";
    test::write_text(file, text);
    // With -c gzip writes to standard output and leaves the file in place. The result is binary
    // and may hold zero bytes, so it has to stay in a std::string with its length.
    return test::run_process({"gzip", "-c", file.string()}).out;
}

std::string all_text(IntelligentTerminal& app) {
    std::string all;
    // The kind of the line is dropped and a line feed added, so a search text that ends in "\n"
    // matches only at the end of a line.
    for (const auto& [kind, text] : shown_lines(app)) all += text + "\n";
    return all;
}

bool shows(IntelligentTerminal& app, const std::string& text) { return all_text(app).find(text) != std::string::npos; }

// The answer's transfer as a broken server sends it.
struct FaultCase {
    const char* name;
    // Gets the URL that the question will be sent to, which the redirect case needs, and whether
    // to answer in the framework's stream format or in OpenAI's. Cases whose answer is the same
    // for both ignore the flag.
    std::function<FakeResponse(const test::TempHome&, const std::string& url, bool framework)> answer;
    std::vector<std::string> shown;                 // texts the output must hold afterwards
    std::vector<std::string> not_shown;             // and must not
    // Empty means that `shown` holds for both backends.
    std::vector<std::string> shown_framework = {};  // the framework's texts, where they differ
};

std::vector<FaultCase> fault_cases() {
    return {
        {"connection dropped in the middle of the answer",
         [](const test::TempHome&, const std::string&, bool framework) {
             // The drop comes a moment after the first words, as it does
             // when a server dies while it answers.
             if (framework) return fakes::VarnelSse().text("前半段").pause(300ms).cut_off();
             // The second piece is empty and only adds the 300 ms before the drop, so the first
             // words can reach the window before the connection breaks.
             FakeResponse r =
                 FakeResponse::stream({{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"前半段\"}}]}\n\n", nullptr},
                                       {300ms, "", nullptr}});
             r.cut_off = true;
             return r;
         },
         {"前半段", "网络连接异常中断"},
         {}},
        {"500 with an HTML page",
         [](const test::TempHome&, const std::string&, bool) {
             // The status is 500 while the page's title says 502. The expected prefix follows the
             // status, and the title appears only as the message.
             return FakeResponse::text(
                 "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1>"
                 "<p>upstream went away</p></body></html>",
                 500, "text/html");
         },
         {"服务端错误: ", "502 Bad Gateway"},
         {"<html", "<title"}},
        {"503 with a body of a megabyte: the window and the log get its start",
         [](const test::TempHome&, const std::string&, bool) {
             // The body has 1,048,576 y and then an end mark. The output must show the start and
             // an ellipsis, but neither the mark nor an unbroken run of 8192 y.
             return FakeResponse::text("overloaded, try later " + std::string(1u << 20, 'y') + " END-OF-BODY", 503);
         },
         {"请求失败: ", "overloaded, try later yyyy", "…"},
         {"END-OF-BODY", std::string(8192, 'y')}},
        {"401 for a wrong key",
         [](const test::TempHome&, const std::string&, bool) {
             return FakeResponse::json(
                 {{"error", {{"message", "Incorrect API key provided"}, {"code", "invalid_api_key"}}}}, 401);
         },
         {"请求失败: ", "Incorrect API key provided"},
         {}},
        {"a redirect to itself",
         [](const test::TempHome&, const std::string& url, bool) {
             FakeResponse r = FakeResponse::text("", 302);
             // Following the redirect gets the same 302 again, so the question ends only if the
             // client stops by itself.
             r.headers.emplace_back("Location", url);
             return r;
         },
         {"服务端响应异常"},
         {}},
        {"a line of 20 MB without a line feed",
         [](const test::TempHome&, const std::string&, bool) {
             // 20u << 20 is 20,971,520 x after "data: ". Without a line feed the line never
             // completes, so no part of it may show up as an answer.
             return FakeResponse::stream({{0ms, "data: " + std::string(20u << 20, 'x'), nullptr}});
         },
         {"数据格式错误"},
         {"xxxxxxxxxx"}},
        // The buffer's cap itself is tested below the clients, with a far
        // bigger bomb; here, what the user sees of one.
        {"a compressed answer that inflates to line feeds only",
         [](const test::TempHome& home, const std::string&, bool) {
             // 1,048,576 line feeds compress to a small body. Once inflated they are blank lines
             // without any data, so a status of 200 still ends in a message that no answer came.
             FakeResponse r = FakeResponse::text(gzip(home, std::string(1u << 20, '\n')), 200, "text/event-stream");
             r.headers.emplace_back("Content-Encoding", "gzip");
             return r;
         },
         {"没有收到响应"},
         {},
         {"服务暂时无法响应"}},
    };
}

// The start-up check gets a plain answer; every streamed question gets `answer`.
void serve_openai(fakes::FakeOpenAIServer& server, FakeResponse answer) {
    server.on_chat([answer](const fakes::RecordedRequest& r) {
        // The two kinds of request are told apart by this exact text, without a blank after the
        // colon. The fault must not hit the start-up check, as the case is about a question in a
        // running window.
        if (r.body.find("\"stream\":true") != std::string::npos) return answer;
        return fakes::openai::chat_completion("ok");
    });
}

// After a fault the next line runs as usual.
void expect_usable(TerminalFixture& f) {
    f.submit("echo 仍可用");
    // A failed ASSERT leaves only this helper; the caller's loop goes on with its next case.
    ASSERT_TRUE(f.wait_idle());
    EXPECT_TRUE(shows(*f.app, "仍可用\n")) << all_text(*f.app);
}

TEST(ServerFaults, EachBrokenAnswerEndsInAMessageAndTheWindowGoesOn) {
    for (const bool framework : {false, true}) {
        for (const auto& c : fault_cases()) {
            SCOPED_TRACE(std::string(c.name) + (framework ? " (framework)" : " (OpenAI)"));
            // A new home, server and terminal for each case, so no fault can leave its output or
            // state to the next one.
            TerminalFixture f;
            fakes::FakeOpenAIServer openai;
            if (framework) {
                // The answer is set before the start; the fake server already has its URL by then,
                // which the redirect case puts into its header.
                f.varnel.set_default_answer(c.answer(f.home, f.varnel.url("/api/chat"), true));
                f.start_with_varnel();
            } else {
                serve_openai(openai, c.answer(f.home, openai.url("/v1/chat/completions"), false));
                TerminalConfig config;
                config.backend = "openai";
                config.openai_url = openai.base_url();
                f.start(config);
            }
            f.submit("服务状态如何");
            // Allows 60 s in place of the fixture's default of 20 s, since some of the answers are
            // megabytes long.
            ASSERT_TRUE(f.wait_idle(60s)) << all_text(*f.app);
            // Taken before expect_usable adds its own lines, so the checks see the output of the
            // fault alone.
            const std::string text = all_text(*f.app);
            const auto& shown = framework && !c.shown_framework.empty() ? c.shown_framework : c.shown;
            for (const auto& s : shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
            for (const auto& s : c.not_shown) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
            expect_usable(f);
        }
    }
}

TEST(ServerFaults, AKeyTheServerEchoesIsNeitherShownNorLogged) {
    const std::string key = "sk-ECHOED-9a8b7c6d";
    // The server repeats the key in its own error message, so the key comes back as ordinary text
    // from outside and has to be masked there.
    const FakeResponse echo = FakeResponse::json(
        {{"error", {{"message", "Incorrect API key provided: " + key}, {"code", "invalid_api_key"}}}}, 401);
    for (const bool framework : {false, true}) {
        SCOPED_TRACE(framework ? "framework" : "OpenAI");
        TerminalFixture f;
        fakes::FakeOpenAIServer openai;
        TerminalConfig config;
        if (framework) {
            f.varnel.set_default_answer(echo);
            // The address is filled in by hand because the configuration must also carry the key,
            // which start_with_varnel takes no argument for. The backend stays at its default,
            // "mirrane".
            config.mirrane_url = f.varnel.base_url();
            config.mirrane_key = key;
        } else {
            serve_openai(openai, echo);
            config.backend = "openai";
            config.openai_url = openai.base_url();
            config.openai_key = key;
        }
        f.start(config);
        f.submit("服务状态如何");
        ASSERT_TRUE(f.wait_idle(60s)) << all_text(*f.app);
        const std::string text = all_text(*f.app);
        // Looks for the mask and not just for the absence of the key: a message that was dropped
        // altogether would pass the next check but fails this one.
        EXPECT_NE(text.find("Incorrect API key provided: ***"), std::string::npos) << text;
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        for (const auto& n : f.app->notifications()) EXPECT_EQ(n.message.find(key), std::string::npos) << n.message;
        std::string logs;
        // Joins all files of the log directory, so the key is found whichever of them it was
        // written to.
        for (const auto& entry : std::filesystem::directory_iterator(f.home.log_dir())) {
            logs += test::read_text(entry.path());
        }
        EXPECT_EQ(logs.find(key), std::string::npos) << logs;
    }
}

TEST(ServerFaults, AnAnswerThatStallsAfterItsHeadersIsStoppedByCtrlC) {
    for (const bool framework : {false, true}) {
        SCOPED_TRACE(framework ? "framework" : "OpenAI");
        // Made anew in each round, because a promise can be fulfilled only once.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Limited to 60 s, so the serving side does not block for good if the test leaves early.
        auto wait = [released] { released.wait_for(60s); };
        FakeResponse stalled =
            framework
                ? fakes::VarnelSse().text("开头").gate(wait).response()
                : FakeResponse::stream({{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"开头\"}}]}\n\n", nullptr},
                                        {0ms, "", wait}});
        TerminalFixture f;
        fakes::FakeOpenAIServer openai;
        if (framework) {
            f.varnel.set_default_answer(stalled);
            f.start_with_varnel();
        } else {
            serve_openai(openai, stalled);
            TerminalConfig config;
            config.backend = "openai";
            config.openai_url = openai.base_url();
            f.start(config);
        }
        f.submit("服务状态如何");
        // Ctrl+c has to hit an answer that is partly shown, so the first words must be in the
        // window before the key is pressed.
        ASSERT_TRUE(f.driver->run_until([&] { return shows(*f.app, "开头"); }, 20s)) << all_text(*f.app);
        EXPECT_TRUE(f.app->busy());
        f.driver->press("ctrl+c");
        // The limit of 10 s is far below the gate's 60 s, so becoming idle here is due to ctrl+c
        // and not to the gate running out.
        EXPECT_TRUE(f.wait_idle(10s)) << all_text(*f.app);
        // Released only after the idle check; earlier, the answer could end by itself and hide a
        // ctrl+c that did nothing.
        release.set_value();
        expect_usable(f);
    }
}

}  // namespace
}  // namespace mrn::app::testing
