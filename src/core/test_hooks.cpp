// SPDX-License-Identifier: Apache-2.0
// Linked into the tests (and into mrn built with MRN_TEST_HOOKS): the
// program honours MRN_TEST_SYSTEM_ROOT. This definition replaces the weak
// one in paths.cpp.

#include "core/paths.h"

namespace mrn::core {

bool test_hooks_enabled() { return true; }

}  // namespace mrn::core
