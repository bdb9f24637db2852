#pragma once

#include <filesystem>

namespace mrn::tui {

// The installation's data directory (share/mrn beside bin/).
std::filesystem::path data_dir_path();

}  // namespace mrn::tui
