#pragma once

#include <filesystem>

namespace mrn::fuzz {

// Gives this process a home directory and a system root of its own below a
// fresh temporary directory (in $MRN_FUZZ_SCRATCH, else in /dev/shm where
// there is one; removed at a normal exit), so that a target never touches
// the real user's files or another process's, and starts the log there at
// level WARNING. Returns the temporary directory; later calls
// return the same one.
const std::filesystem::path& private_home();

}  // namespace mrn::fuzz
