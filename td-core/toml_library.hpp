#pragma once
// The TOML library as every file includes it: TOML 1.1 (trailing commas
// and line breaks in inline tables, "\xHH" and "\e" escapes, times without
// seconds). Every file includes the library through this header, so all
// see it with the same settings, and its implementation is compiled once,
// into td-core (toml_library.cpp), with them.

#ifndef TOML_ENABLE_UNRELEASED_FEATURES
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#endif
#if !TOML_ENABLE_UNRELEASED_FEATURES
#error "the TOML library is used with its TOML 1.1 forms on"
#endif

#include <toml++/toml.h>
