// SPDX-License-Identifier: Apache-2.0
// The table of backends: what the settings screen and the factory rely on
// when they read it instead of naming backends.
#include "backend/factory/descriptors.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <set>
#include <string>

namespace mrn::backend {
namespace {

// A configuration with a distinct text in every stored string, of a backend
// other than `than`.
config::ConfigModel filled_settings(config::Backend than) {
    config::ConfigModel settings;
    settings.openai = {.base_url = "o-url", .model = "o-model", .api_key = "o-key"};
    settings.mirrane = {.base_url = "m-url", .api_key = "m-key", .default_app = "m-app"};
    for (const auto& d : backend_descriptors()) {
        if (d.value != than) {
            settings.backend = d.value;
        }
    }
    return settings;
}

// The leaves of two JSON trees that differ, by path.
void differing_leaves(const config::Json& a, const config::Json& b, const std::string& path,
                      std::set<std::string>& out) {
    if (a.is_object() && b.is_object()) {
        for (const auto& [key, value] : a.items()) {
            differing_leaves(value, b.contains(key) ? b.at(key) : config::Json(), path + "/" + key, out);
        }
        return;
    }
    if (a != b) {
        out.insert(path);
    }
}

TEST(BackendDescriptors, TheTableIsComplete) {
    std::set<config::Backend> values;
    std::set<std::string_view> labels;
    for (const auto& d : backend_descriptors()) {
        SCOPED_TRACE(std::string(d.label));
        EXPECT_TRUE(values.insert(d.value).second);
        EXPECT_TRUE(labels.insert(d.label).second);
        EXPECT_FALSE(d.label.empty());
        // A value the configuration file can hold.
        EXPECT_EQ(config::backend_from_string(config::to_string(d.value)), d.value);
        EXPECT_EQ(find_descriptor(d.value), &d);
        EXPECT_NE(d.make_client, nullptr);
        EXPECT_NE(d.check, nullptr);
        std::set<std::string_view> ids;
        for (const auto& f : d.fields) {
            EXPECT_TRUE(ids.insert(f.id).second) << f.id;
            EXPECT_FALSE(f.label.empty()) << f.id;
            EXPECT_NE(f.load, nullptr) << f.id;
            EXPECT_NE(f.store, nullptr) << f.id;
            EXPECT_EQ(d.field(f.id), &f);
        }
        EXPECT_EQ(d.field("no-such-field"), nullptr);
    }
    EXPECT_EQ(find_descriptor(static_cast<config::Backend>(99)), nullptr);
}

// The backend button goes through every backend in the table's order and
// comes back to the first.
TEST(BackendDescriptors, NextGoesRoundTheTable) {
    const auto all = backend_descriptors();
    ASSERT_FALSE(all.empty());
    config::Backend at = all.front().value;
    for (size_t i = 1; i <= all.size(); ++i) {
        at = next_descriptor(at).value;
        EXPECT_EQ(at, all[i % all.size()].value);
    }
}

// Saving a backend's fields changes its own stored values and the choice of
// backend, nothing else.
TEST(BackendDescriptors, StoringChangesOnlyTheBackendsOwnValues) {
    for (const auto& d : backend_descriptors()) {
        SCOPED_TRACE(std::string(d.label));
        const config::ConfigModel before = filled_settings(d.value);
        config::ConfigModel after = before;
        FieldValues typed;
        for (const auto& f : d.fields) {
            typed[std::string(f.id)] = " typed " + std::string(f.id);
        }
        d.store(after, typed);
        EXPECT_EQ(after.backend, d.value);
        EXPECT_EQ(d.load(after), typed);
        std::set<std::string> changed;
        differing_leaves(before.to_dict(), after.to_dict(), "", changed);
        EXPECT_EQ(changed.size(), d.fields.size() + 1) << ::testing::PrintToString(changed);
        for (const auto& other : backend_descriptors()) {
            if (&other != &d) {
                EXPECT_EQ(other.load(after), other.load(before)) << other.label;
            }
        }
        // A field left out is left as it was.
        if (!d.fields.empty()) {
            config::ConfigModel partly = before;
            FieldValues fewer = typed;
            fewer.erase(std::string(d.fields.front().id));
            d.store(partly, fewer);
            EXPECT_EQ(d.fields.front().load(partly), d.fields.front().load(before));
        }
    }
}

// The screen tells the kinds apart by agent_framework(): the client must be
// of the kind the descriptor says.
TEST(BackendDescriptors, TheClientIsOfTheKindTheDescriptorSays) {
    asio::io_context io;
    for (const auto& d : backend_descriptors()) {
        SCOPED_TRACE(std::string(d.label));
        auto client = d.make_client(io.get_executor(), d.load(filled_settings(d.value)));
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->agent_framework() != nullptr, d.agent_framework);
    }
}

}  // namespace
}  // namespace mrn::backend
