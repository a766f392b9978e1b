#pragma once
// The configuration tag of a prepared Windows setup executable: a 16 KiB
// area the setup program reads when it runs. A signed executable carries it
// as an extension of a certificate in its Authenticode signature; an
// unsigned one just before a fixed trailer at the end of the file. The
// server only finds the area, requires it blank and reports whether the
// file is signed; it never fills a tag. Everything works on bytes in
// memory and no input makes it read outside them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

namespace td::installer {

inline constexpr std::size_t TAG_SIZE = 16384;
inline constexpr std::size_t LARGEST_INPUT = std::size_t{64} << 20;

using Bytes = std::span<const std::uint8_t>;
// A failure is one of the fixed messages of the format's checks.
template <class T>
using TagResult = td::Result<T, std::string>;

// The tag area as file offsets (start, end), TAG_SIZE bytes apart.
TagResult<std::pair<std::size_t, std::size_t>> find_installer_tag(Bytes file);

// True when the executable carries no certificate table.
TagResult<bool> installer_is_unsigned(Bytes file);

// A copy whose tag area is zero after the magic.
TagResult<std::vector<std::uint8_t>> clear_installer_tag(Bytes file);

}  // namespace td::installer
