#pragma once

// Small outputs of real programs, recorded from a pipe on Debian 12 (bytes
// as the programs wrote them, with their colours forced on).

#include <string_view>

namespace mrn::testing::recorded {

// printf 'alpha error one\nbeta\ngamma error two\n' > f.txt
// grep --color=always error f.txt
inline constexpr std::string_view GREP =
    "alpha \x1b[01;31m\x1b[Kerror\x1b[m\x1b[K one\n"
    "gamma \x1b[01;31m\x1b[Kerror\x1b[m\x1b[K two\n";

// GREP_COLORS='mt=38;5;208' grep --color=always beta f.txt (256 colours)
inline constexpr std::string_view GREP_256 = "\x1b[38;5;208m\x1b[Kbeta\x1b[m\x1b[K\n";
// GREP_COLORS='mt=48;2;10;20;30;4;7' grep --color=always beta f.txt
// (24-bit background, underline, reverse)
inline constexpr std::string_view GREP_RGB = "\x1b[48;2;10;20;30;4;7m\x1b[Kbeta\x1b[m\x1b[K\n";
// GREP_COLORS='mt=2;3;9' grep --color=always beta f.txt (dim, italic, strike)
inline constexpr std::string_view GREP_DIM = "\x1b[2;3;9m\x1b[Kbeta\x1b[m\x1b[K\n";

// ls --color=always in a directory with a link, a file, a script and a
// directory
inline constexpr std::string_view LS =
    "\x1b[0m\x1b[01;36mlink\x1b[0m\n"
    "plain.txt\n"
    "\x1b[01;32mrun.sh\x1b[0m\n"
    "\x1b[01;34msub\x1b[0m\n";

// git -c color.ui=always log --oneline --decorate
inline constexpr std::string_view GIT_LOG =
    "\x1b[33m6b6ea09\x1b[m\x1b[33m (\x1b[m\x1b[1;36mHEAD -> \x1b[m\x1b[1;32mmaster\x1b[m\x1b[33m)\x1b[m second\n"
    "\x1b[33m6b88e55\x1b[m first\n";

// SYSTEMD_COLORS=1 systemctl status --no-pager (in a container without
// systemd: its error, in bold red)
inline constexpr std::string_view SYSTEMCTL =
    "\x1b[0;1;31mSystem has not been booted with systemd as init system (PID 1). Can't operate.\x1b[0m\n"
    "\x1b[0;1;31mFailed to connect to bus: Host is down\x1b[0m\n";

// dd if=/dev/urandom of=/dev/null bs=64k count=60000 status=progress
// (standard error)
inline constexpr std::string_view DD =
    "\r612892672 bytes (613 MB, 584 MiB) copied, 1 s, 613 MB/s\r1240924160 bytes (1.2 GB, 1.2 GiB) copied, 2 s, 620 "
    "MB/s\r1865351168 bytes (1.9 GB, 1.7 GiB) copied, 3 s, 622 MB/s\r2486894592 bytes (2.5 GB, 2.3 GiB) copied, 4 s, "
    "622 MB/s\r3105161216 bytes (3.1 GB, 2.9 GiB) copied, 5 s, 621 MB/s\r3707043840 bytes (3.7 GB, 3.5 GiB) copied, 6 "
    "s, 618 MB/s\n"
    "60000+0 records in\n"
    "60000+0 records out\n"
    "3932160000 bytes (3.9 GB, 3.7 GiB) copied, 6.37682 s, 617 MB/s\n";

// curl -# file:///usr/bin/bash -o /dev/null (standard error)
inline constexpr std::string_view CURL =
    "\r######################################################################## 100.0%\n";

}  // namespace mrn::testing::recorded
