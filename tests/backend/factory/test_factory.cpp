/*
 * Drives the factory with a ConfigManager as the source of settings and checks through
 * dynamic_cast which concrete client comes back. A backend value that has no descriptor has to end
 * in an exception, not in a null client.
 */
#include "backend/factory/factory.h"

#include "backend/openai/client.h"
#include "backend/varnel/client.h"
#include "config/manager.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

namespace mrn::backend {
namespace {

TEST(BackendFactory, MakesTheConfiguredClient) {
    test::TempHome home;
    asio::io_context io;
    config::ConfigManager cm;
    cm.set_backend(config::Backend::OPENAI);
    cm.set_base_url("http://llm:8000/v1");
    cm.set_model("qwen");
    auto client = BackendFactory::create_client(io.get_executor(), cm);
    auto* openai = dynamic_cast<openai::OpenAIClient*>(client.get());
    ASSERT_NE(openai, nullptr);
    EXPECT_EQ(openai->base_url, "http://llm:8000/v1");
    EXPECT_EQ(openai->model, "qwen");

    cm.set_backend(config::Backend::MIRRANE);
    client = BackendFactory::create_client(io.get_executor(), cm);
    EXPECT_NE(dynamic_cast<varnel::VarnelChatClient*>(client.get()), nullptr);
}

TEST(BackendFactory, RefusesABackendWithoutDescriptor) {
    test::TempHome home;
    asio::io_context io;
    config::ConfigManager cm;
    // Written straight into the data, past set_backend. 99 matches no descriptor, so the lookup
    // finds nothing and creation has to throw.
    cm.data.backend = static_cast<config::Backend>(99);
    EXPECT_THROW(BackendFactory::create_client(io.get_executor(), cm), std::invalid_argument);
}

}  // namespace
}  // namespace mrn::backend
