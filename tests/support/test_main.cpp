// SPDX-License-Identifier: Apache-2.0
// The main function of every test program: the tests run in a home of
// their own, a temporary directory made here and removed at the end, so
// that no test (nor a library it calls) writes into the home of whoever
// runs them, even one that makes no TempHome. The XDG directories point
// below it too.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string dir = (std::filesystem::temp_directory_path() / "mrn-test-home-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mrn tests: mkdtemp");
        return 1;
    }
    ::setenv("HOME", dir.c_str(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
        ::unsetenv(variable);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
