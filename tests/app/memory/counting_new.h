#pragma once

// Counts what the program's operator new hands out (counting_new.cpp
// replaces it in the executable that links it).

namespace mrn::test {

// Bytes allocated with operator new and not deleted yet.
long long bytes_in_use();
// Starts a new peak at what is in use now, and returns that.
long long start_peak();
// The most in use since start_peak().
long long peak_bytes();

}  // namespace mrn::test
