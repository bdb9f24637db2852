#pragma once

// The secrets of the configuration (API keys, access tokens), known to the
// whole process. A server may echo them (a 401 body quoting the key it
// got), and every text from outside is passed through mask_known_secrets() before
// it is shown or logged.

#include <cstddef>
#include <string>
#include <string_view>

namespace mrn::core {

// Shorter secrets are not remembered: masking them would take words out
// of ordinary text.
inline constexpr size_t kMinSecretLength = 8;

// Remembers `secret` for the rest of the run (surrounding white space is
// not part of it); an empty or short one is ignored.
void remember_secret(std::string_view secret);

// `text` with every remembered secret and the password of every URL in it
// replaced by "***".
std::string mask_known_secrets(std::string_view text);

// Forgets every secret (for tests, which start each case afresh).
void forget_secrets();

// The switch that leaves the process dumpable, for debugging: 1, on, yes
// or true.
inline constexpr const char* kCoreDumpsEnvVar = "MRN_CORE_DUMPS";

// Makes the process non-dumpable (prctl PR_SET_DUMPABLE 0): a crash writes
// no core file holding the keys and tokens in its memory, and other
// programs of the user cannot read that memory (ptrace, /proc/PID/mem).
// Programs it starts are dumpable again. Nothing is changed when
// MRN_CORE_DUMPS asks for core dumps. True when the process is now
// non-dumpable.
bool forbid_core_dumps();

}  // namespace mrn::core
