// SPDX-License-Identifier: Apache-2.0
// The user's configuration file as the program meets it at start: whatever
// bytes are there, ConfigManager loads them (or the defaults), completes
// and saves the file, and what it saved reads back as the same record.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "config/manager.h"
#include "support/fuzz_env.h"

namespace {

namespace fs = std::filesystem;
using mrn::config::ConfigManager;
using mrn::config::ConfigModel;

void write(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string text(const ConfigModel& m) {
    return m.to_dict().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool same(const ConfigModel& a, const ConfigModel& b) { return a.to_dict() == b.to_dict(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mrn::fuzz::private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path dir = mrn::config::USER_CONFIG_DIR();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    write(mrn::config::USER_CONFIG_PATH(), data, size);

    ConfigManager loaded;
    loaded.report = [](const std::string&) {};
    loaded.validate_and_update_config();
    ConfigManager again;
    again.report = [](const std::string&) {};
    if (!same(loaded.data, again.data)) {
        std::fprintf(stderr, "saved %s\nread back %s\n", text(loaded.data).c_str(), text(again.data).c_str());
        std::abort();
    }
    // A second completion finds nothing to change.
    if (again.validate_and_update_config()) {
        std::fprintf(stderr, "the saved file was completed a second time\n");
        std::abort();
    }
    return 0;
}
