#pragma once

#include <map>
#include <string>
#include <vector>

namespace mrn::test {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program to completion with extra environment variables, standard
// input from /dev/null, and captures both output streams.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

}  // namespace mrn::test
