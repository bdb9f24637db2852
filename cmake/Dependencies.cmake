# SPDX-License-Identifier: Apache-2.0
# Every dependency is a Debian 12 package installed by scripts/bootstrap.sh.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
# Line breaking (UAX #14) from ICU's line break iterator.
pkg_check_modules(icu REQUIRED IMPORTED_TARGET icu-uc)
find_package(CURL REQUIRED)
# Secrets are masked with RE2 (matching in linear time); the audit goes to the
# system journal through libsystemd.
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(libsystemd REQUIRED IMPORTED_TARGET libsystemd)

# Standalone asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio::asio INTERFACE IMPORTED)
target_include_directories(asio::asio INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio::asio INTERFACE ASIO_NO_DEPRECATED)
target_link_libraries(asio::asio INTERFACE Threads::Threads)

# tree-sitter (Debian's libtree-sitter-dev reads grammars of ABI 13 to 14) and
# the bash grammar, compiled here from the C sources of the npm package that
# third_party/tree-sitter-bash/package-lock.json pins; scripts/bootstrap.sh
# installs it into that folder's node_modules (npm ci), and the RPM's recipe
# points MRN_TREE_SITTER_BASH_DIR at the package's unpacked tarball.
pkg_check_modules(tree-sitter REQUIRED IMPORTED_TARGET tree-sitter)
enable_language(C)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
set(MRN_TREE_SITTER_BASH_LOCK ${PROJECT_SOURCE_DIR}/third_party/tree-sitter-bash/package-lock.json)
set(MRN_TREE_SITTER_BASH_DIR ${PROJECT_SOURCE_DIR}/third_party/tree-sitter-bash/node_modules/tree-sitter-bash
    CACHE PATH "The unpacked npm package tree-sitter-bash (its src/parser.c and src/scanner.c are compiled)")
if(NOT EXISTS ${MRN_TREE_SITTER_BASH_DIR}/src/parser.c OR NOT EXISTS ${MRN_TREE_SITTER_BASH_DIR}/src/scanner.c)
    message(FATAL_ERROR "The bash grammar is not in ${MRN_TREE_SITTER_BASH_DIR} (no src/parser.c and "
        "src/scanner.c). Install it with scripts/bootstrap.sh, or with\n"
        "  npm ci --prefix third_party/tree-sitter-bash --ignore-scripts --no-audit --no-fund\n"
        "or point -DMRN_TREE_SITTER_BASH_DIR at an unpacked tree-sitter-bash package.")
endif()
# The version the lock file pins, and the one found.
file(READ ${MRN_TREE_SITTER_BASH_LOCK} mrn_ts_lock)
string(JSON mrn_ts_wanted GET "${mrn_ts_lock}" packages node_modules/tree-sitter-bash version)
file(READ ${MRN_TREE_SITTER_BASH_DIR}/package.json mrn_ts_package)
string(JSON mrn_ts_found GET "${mrn_ts_package}" version)
if(NOT mrn_ts_found STREQUAL mrn_ts_wanted)
    message(FATAL_ERROR "${MRN_TREE_SITTER_BASH_DIR} holds tree-sitter-bash ${mrn_ts_found}, "
        "${MRN_TREE_SITTER_BASH_LOCK} pins ${mrn_ts_wanted}: run scripts/bootstrap.sh")
endif()
# The grammar's ABI must be one that the library reads (checked again when
# the parser is made).
file(STRINGS ${MRN_TREE_SITTER_BASH_DIR}/src/parser.c mrn_ts_abi REGEX "^#define LANGUAGE_VERSION [0-9]+" LIMIT_COUNT 1)
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" mrn_ts_abi "${mrn_ts_abi}")
find_file(MRN_TREE_SITTER_API tree_sitter/api.h HINTS ${tree-sitter_INCLUDE_DIRS} REQUIRED)
file(STRINGS ${MRN_TREE_SITTER_API} mrn_ts_max REGEX "^#define TREE_SITTER_LANGUAGE_VERSION [0-9]+")
file(STRINGS ${MRN_TREE_SITTER_API} mrn_ts_min REGEX "^#define TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" mrn_ts_max "${mrn_ts_max}")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" mrn_ts_min "${mrn_ts_min}")
if(NOT mrn_ts_abi MATCHES "^[0-9]+$" OR mrn_ts_abi LESS mrn_ts_min OR mrn_ts_abi GREATER mrn_ts_max)
    message(FATAL_ERROR "tree-sitter-bash ${mrn_ts_found} has the grammar ABI '${mrn_ts_abi}', "
        "tree-sitter ${tree-sitter_VERSION} reads ${mrn_ts_min} to ${mrn_ts_max}")
endif()
add_library(mrn_tree_sitter_bash STATIC
    ${MRN_TREE_SITTER_BASH_DIR}/src/parser.c ${MRN_TREE_SITTER_BASH_DIR}/src/scanner.c)
set_target_properties(mrn_tree_sitter_bash PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON POSITION_INDEPENDENT_CODE ON)
target_include_directories(mrn_tree_sitter_bash PRIVATE ${MRN_TREE_SITTER_BASH_DIR}/src)
# Generated code, not ours to warn about.
target_compile_options(mrn_tree_sitter_bash PRIVATE -w)
target_link_libraries(mrn_tree_sitter_bash PUBLIC PkgConfig::tree-sitter)
