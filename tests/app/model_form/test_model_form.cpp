// SPDX-License-Identifier: Apache-2.0
// The LLM and embedding form on a bare application, with a scripted record:
// when checks run, what they show, and when the action button is enabled.
#include <gtest/gtest.h>

#include "app/model_form/model_form.h"
#include "core/async.h"
#include "tui/testing/headless.h"
#include "tui/tree/app.h"
#include "tui/tree/screen.h"
#include "tui/widgets/input.h"
#include "tui/widgets/static.h"

namespace mrn::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Shows a ModelSettingsForm on a headless driver and answers its checks from coroutines that count
// the calls and return verdicts a test can change. The host points at the records held here and
// its callbacks capture this, so a FormRun has to stay where it was built. A test types into
// fields, calls settle() to let the debounce delay and the checks pass, then reads the statuses,
// the counters and the enabled flag.
struct FormRun {
    // `prepare` fills the record before the form shows it.
    explicit FormRun(bool deployment, const std::function<void(FormRun&)>& prepare = {}) {
        if (prepare) {
            prepare(*this);
        }
        host.deployment = deployment;
        host.llm = &llm;
        host.embedding = &embedding;
        host.validate_llm = [this]() -> asio::awaitable<deploy::ProbeVerdict> {
            ++llm_checks;
            // Copies the record as it stands when the check starts, so a test sees the values that
            // were collected for it and not later edits.
            seen_llm = llm;
            // Control goes back to the loop here, so the verdict is read when the coroutine
            // resumes and not when the check starts.
            co_await core::yield_to_loop();
            co_return llm_verdict;
        };
        host.validate_embedding = [this]() -> asio::awaitable<deploy::ProbeVerdict> {
            ++embedding_checks;
            co_await core::yield_to_loop();
            co_return embedding_verdict;
        };
        // Reads full_mode at the time of the call; a test that flips it later must have the form
        // work out its statuses again.
        host.embedding_required = [this] { return full_mode; };
        host.set_action_enabled = [this](bool on) { enabled = on; };
        app.load_stylesheet(MRN_SOURCE_DIR "/src/app/css/styles.tcss");
        driver = std::make_unique<tui::HeadlessDriver>(app, tui::Size{120, 50});
        auto screen = std::make_shared<tui::Screen>();
        form = screen->mount(std::make_shared<ModelSettingsForm>(host));
        app.push_screen(screen);
        driver->run_until_idle();
    }
    void type(const std::string& id, const std::string& text) {
        driver->focus(form->query_one<tui::Input>(id));
        driver->type(text);
    }
    void clear(const std::string& id) {
        auto* in = form->query_one<tui::Input>(id);
        driver->focus(in);
        // The number of presses is fixed from the length before the first one. The length is in
        // bytes, so text beyond ASCII gets more presses than it has characters.
        for (size_t i = in->value().size(); i > 0; --i) driver->press("backspace");
    }
    // Lets the debounce delay pass and the checks end.
    void settle() {
        // The delay runs on the driver's clock, while the checks are then given up to five seconds
        // to leave VALIDATING. The result of run_until is dropped, so a check that hangs shows up
        // in the expectations that follow.
        driver->advance(ModelSettingsForm::DEBOUNCE_DELAY);
        driver->run_until(
            [this] {
                return form->llm_validation_status != ValidationStatus::VALIDATING &&
                       form->embedding_validation_status != ValidationStatus::VALIDATING;
            },
            5s);
        driver->run_until_idle();
    }
    std::string status(const std::string& id) { return form->query_one<tui::Static>(id)->text(); }

    deploy::LLMConfig llm;
    deploy::EmbeddingConfig embedding;
    deploy::LLMConfig seen_llm;
    ModelFormHost host;
    deploy::ProbeVerdict llm_verdict{true, "连接成功", Json{{"supports_function_call", true}}};
    deploy::ProbeVerdict embedding_verdict{true, "维度: 1024", Json{{"dimension", 1024}}};
    int llm_checks = 0;
    int embedding_checks = 0;
    bool full_mode = false;
    bool enabled = true;
    tui::App app;
    std::unique_ptr<tui::HeadlessDriver> driver;
    std::shared_ptr<ModelSettingsForm> form;
};

TEST(ModelForm, OneCheckOneSecondAfterTheLastKeyThenTheButtonFollowsTheVerdict) {
    FormRun run(true);
    EXPECT_FALSE(run.enabled);  // the LLM section starts pending
    EXPECT_EQ(run.status("embedding_validation_status"), "不需要验证");
    run.type("llm_endpoint", "http://h/v1");
    // 900 ms are short of the delay, so nothing has run yet; settle() then advances by the whole
    // delay and exactly one check follows.
    run.driver->advance(900ms);
    EXPECT_EQ(run.llm_checks, 0);
    run.settle();
    EXPECT_EQ(run.llm_checks, 1);
    EXPECT_EQ(run.form->llm_validation_status, ValidationStatus::VALID);
    EXPECT_EQ(run.status("llm_validation_status"), "✓ 连接成功");
    EXPECT_TRUE(run.enabled);
    EXPECT_EQ(run.app.notifications().back().message, "LLM 验证成功，支持工具调用功能");

    // Clearing the endpoint: pending, no check, button off.
    run.clear("llm_endpoint");
    run.settle();
    EXPECT_EQ(run.llm_checks, 1);
    EXPECT_EQ(run.form->llm_validation_status, ValidationStatus::PENDING);
    EXPECT_FALSE(run.enabled);
}

TEST(ModelForm, WithoutToolCallingTheDeployButtonStaysOffButSaveIsAllowed) {
    for (const bool deployment : {true, false}) {
        SCOPED_TRACE(deployment ? "deployment screen" : "LLM settings screen");
        FormRun run(deployment);
        // The connection itself succeeds here; only the missing tool support separates the two
        // hosts.
        run.llm_verdict = {true, "连接成功", Json{{"supports_function_call", false}}};
        run.type("llm_endpoint", "http://h/v1");
        run.settle();
        // With deployment true the button must be off, with false it must be on, for the same
        // verdict.
        EXPECT_EQ(run.enabled, !deployment);
        EXPECT_EQ(run.status("llm_validation_status"), deployment ? "✗ 不支持工具调用" : "✓ 连接成功");
    }
}

TEST(ModelForm, EmbeddingSectionIsRequiredOnceTouchedOrInFullMode) {
    FormRun run(true);
    run.type("llm_endpoint", "http://h/v1");
    run.settle();
    ASSERT_TRUE(run.enabled);
    // Only a key: required, but nothing to check, so the button goes off.
    run.type("embedding_api_key", "k");
    run.settle();
    EXPECT_EQ(run.embedding_checks, 0);
    EXPECT_EQ(run.form->embedding_validation_status, ValidationStatus::PENDING);
    EXPECT_FALSE(run.enabled);
    run.type("embedding_endpoint", "http://e/v1");
    run.settle();
    EXPECT_EQ(run.embedding_checks, 1);
    EXPECT_EQ(run.status("embedding_validation_status"), "✓ 维度: 1024");
    EXPECT_EQ(run.embedding.type, "openai");
    EXPECT_TRUE(run.enabled);
    EXPECT_EQ(run.app.notifications().back().message, "Embedding 验证成功，向量维度: 1024");

    FormRun full(true);
    full.full_mode = true;
    // The form was built while full_mode was still false, so its statuses are worked out again
    // with the new answer.
    full.form->_initialize_validation_status();
    full.type("llm_endpoint", "http://h/v1");
    full.settle();
    // No embedding field was touched: the pending section alone keeps the button off although the
    // LLM check has passed.
    EXPECT_EQ(full.form->embedding_validation_status, ValidationStatus::PENDING);
    EXPECT_FALSE(full.enabled);
}

TEST(ModelForm, NumbersAreCollectedByTheHostsRule) {
    // Deployment (rule A): "abc" ends the collection; the later fields keep
    // their values.
    FormRun a(true);
    // Set after the form has shown the record, so three outcomes can be told apart: 0.3 means the
    // field was not collected, 1.5 that it was, and 0.7 that the default was taken.
    a.llm.temperature = 0.3;
    a.clear("llm_max_tokens");
    a.type("llm_max_tokens", "abc");
    a.clear("llm_temperature");
    a.type("llm_temperature", "1.5");
    a.type("llm_endpoint", "http://h/v1");
    a.settle();
    EXPECT_EQ(a.seen_llm.max_tokens, 8192);
    EXPECT_DOUBLE_EQ(a.seen_llm.temperature, 0.3);
    EXPECT_EQ(a.seen_llm.endpoint, "http://h/v1");

    // LLM settings (rule B): what does not parse is the default; edits of
    // the numbers check again.
    FormRun b(false, [](FormRun& r) { r.llm.endpoint = "http://h/v1"; });
    EXPECT_EQ(b.form->query_one<tui::Input>("llm_endpoint")->value(), "http://h/v1");
    b.clear("llm_temperature");
    b.type("llm_temperature", "x");
    b.settle();
    EXPECT_EQ(b.llm_checks, 1);
    EXPECT_DOUBLE_EQ(b.seen_llm.temperature, 0.7);
}

TEST(ModelForm, AnErrorDuringACheckIsShownAndNotified) {
    FormRun run(false);
    // The callback is replaced after the first form was built, so a second form is mounted with
    // the changed host.
    run.host.validate_llm = []() -> asio::awaitable<deploy::ProbeVerdict> {
        co_await core::yield_to_loop();
        throw std::runtime_error("证书无效");
    };
    auto screen = std::make_shared<tui::Screen>();
    auto form = screen->mount(std::make_shared<ModelSettingsForm>(run.host));
    run.app.push_screen(screen);
    run.driver->run_until_idle();
    // type(), settle() and status() work on run.form, so it has to name the new form before they
    // are used.
    run.form = form;
    run.type("llm_endpoint", "http://h/v1");
    run.settle();
    EXPECT_EQ(run.status("llm_validation_status"), "✗ 验证异常: 证书无效");
    EXPECT_EQ(run.app.notifications().back().message, "LLM 验证过程中出现异常: 证书无效");
    EXPECT_FALSE(run.enabled);
}

}  // namespace
}  // namespace mrn::app
