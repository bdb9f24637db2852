/*
 * Collects posix_spawn's file actions and attributes step by step, then starts programs with them.
 * The constructor initialises both C objects and sets the child's signal state; the chained
 * methods then add one action or flag each and return the plan, so that calls can follow one
 * another. spawn() is const and only reads the plan, so one plan can start several children. A C
 * call that fails ends in std::system_error carrying the returned error number.
 */
#include "core/spawn.h"

#include <signal.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace mrn::core {

namespace {

// posix_spawn's calls return the error number instead of setting errno.
void check(int rc, const char* call) {
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), std::string("无法准备子进程 (") + call + ")");
    }
}

}  // namespace

SpawnPlan::SpawnPlan() {
    check(::posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
    // The destructor does not run for an object whose constructor throws, so each stage undoes by
    // hand what was initialised before it.
    try {
        check(::posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
    } catch (...) {
        ::posix_spawn_file_actions_destroy(&actions_);
        throw;
    }
    try {
        // Blocked and ignored signals survive an exec, so both are set explicitly: an empty mask,
        // and every signal in the set to be reset. The two sets count only once their flags are
        // set below.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        check(::posix_spawnattr_setsigmask(&attributes_, &none), "posix_spawnattr_setsigmask");
        check(::posix_spawnattr_setsigdefault(&attributes_, &all), "posix_spawnattr_setsigdefault");
        set_flag(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    } catch (...) {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
        throw;
    }
}

SpawnPlan::~SpawnPlan() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
}

SpawnPlan& SpawnPlan::dup_to(int fd, int target) {
    check(::posix_spawn_file_actions_adddup2(&actions_, fd, target), "posix_spawn_file_actions_adddup2");
    return *this;
}

SpawnPlan& SpawnPlan::open_to(int target, const char* path, int flags, mode_t mode) {
    check(::posix_spawn_file_actions_addopen(&actions_, target, path, flags, mode), "posix_spawn_file_actions_addopen");
    return *this;
}

SpawnPlan& SpawnPlan::change_directory(const std::string& directory) {
    check(::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()), "posix_spawn_file_actions_addchdir_np");
    return *this;
}

SpawnPlan& SpawnPlan::close_from(int lowest) {
    // Actions run in the order added: a dup_to() whose source is `lowest` or above must come
    // before this one, or its source is already closed.
    check(::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest), "posix_spawn_file_actions_addclosefrom_np");
    return *this;
}

SpawnPlan& SpawnPlan::take_terminal(int fd) {
    check(::posix_spawn_file_actions_addtcsetpgrp_np(&actions_, fd), "posix_spawn_file_actions_addtcsetpgrp_np");
    return *this;
}

SpawnPlan& SpawnPlan::new_process_group() {
    // Group 0 means that the child's own pid becomes the id of its group.
    check(::posix_spawnattr_setpgroup(&attributes_, 0), "posix_spawnattr_setpgroup");
    set_flag(POSIX_SPAWN_SETPGROUP);
    return *this;
}

SpawnPlan& SpawnPlan::new_session() {
    set_flag(POSIX_SPAWN_SETSID);
    return *this;
}

void SpawnPlan::set_flag(short flag) {
    // posix_spawnattr_setflags replaces the whole set, so the earlier flags are ORed in; passing
    // `flag` alone would drop the signal flags of the constructor. flags_ changes only once the
    // call has succeeded.
    const auto flags = static_cast<short>(flags_ | flag);
    check(::posix_spawnattr_setflags(&attributes_, flags), "posix_spawnattr_setflags");
    flags_ = flags;
}

pid_t SpawnPlan::spawn(const std::vector<std::string>& argv, const std::vector<std::string>* environment) const {
    if (argv.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "没有要启动的程序");
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        // The pointers borrow from argv, which outlives the call; the cast only satisfies the C
        // signature, as the strings are not written to.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    if (environment) {
        env.reserve(environment->size() + 1);
        for (const auto& entry : *environment) {
            env.push_back(const_cast<char*>(entry.c_str()));
        }
        // This null is there even for an empty vector, so an empty environment gives the child no
        // variables, while a null pointer hands on ours.
        env.push_back(nullptr);
    }
    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, args[0], &actions_, &attributes_, args.data(), environment ? env.data() : environ);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "无法启动 " + argv.front());
    }
    return pid;
}

}  // namespace mrn::core
