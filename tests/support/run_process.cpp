/*
 * Runs a program, waits for it to end and gives back its exit code with all it wrote to standard
 * output and standard error. The child writes into two temporary files, which are read only after
 * it has ended and are then removed. Its environment is the caller's own with the given variables
 * laid over it.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace mrn::test {

namespace {
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    // Output goes through files so that a chatty child never blocks on a pipe.
    char out_tmpl[] = "/tmp/mrn-out-XXXXXX";
    char err_tmpl[] = "/tmp/mrn-err-XXXXXX";
    const int out_fd = ::mkstemp(out_tmpl);
    const int err_fd = ::mkstemp(err_tmpl);
    if (out_fd < 0 || err_fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }

    // Keyed by name, so a variable from env replaces the inherited one instead of reaching the
    // child twice.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) {
            merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : env) {
        merged[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) {
        env_strings.push_back(k + "=" + v);
    }
    // envp and argp hold pointers into env_strings and args, so both must be filled before the
    // pointers are taken and stay unchanged until the spawn call returns.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_fd);
    ::close(err_fd);
    ProcessResult result;
    if (rc == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {}
        // A child ended by a signal gives the negated signal number, so SIGKILL gives -9 and can't
        // be confused with an exit status of 0 to 255.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    result.out = slurp(out_tmpl);
    result.err = slurp(err_tmpl);
    std::filesystem::remove(out_tmpl);
    std::filesystem::remove(err_tmpl);
    // Thrown only after both files are gone, so a program that can't be started leaves none
    // behind.
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv.front());
    }
    return result;
}

}  // namespace mrn::test
