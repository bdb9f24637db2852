/*
 * Forwards to the core function, so tui/core_paths.h needs only the standard library.
 */
#include "tui/core_paths.h"

#include "core/paths.h"

namespace mrn::tui {

std::filesystem::path data_dir_path() { return mrn::core::data_dir(); }

}  // namespace mrn::tui
