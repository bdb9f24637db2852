#pragma once

namespace mrn::core {

// SIGTERM to the process group of every running child that leads one
// (see ProcessOptions::new_process_group); safe inside a signal handler, for
// a program that is about to die.
void terminate_child_groups_now() noexcept;

}  // namespace mrn::core
