/*
 * Parses the frame of a WebAssembly binary and rewrites parts of it. walk_sections steps from
 * section to section and hands each position to a callback, which opens a second Reader on the
 * payload alone where it needs the contents, so a parser cannot run on into the next section.
 * Parsers report failure as false and leave the message in their Reader; the callback turns it
 * into the error of a Result. The two rewriting functions copy the sections they don't touch byte
 * for byte and encode the others anew. Imports refer to types by index, so the type section has to
 * come before the import section.
 */
#include "td-wasm/module_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace td::wasm {
namespace {

constexpr std::uint8_t SECTION_TYPE = 1;
constexpr std::uint8_t SECTION_IMPORT = 2;
constexpr std::uint8_t SECTION_TABLE = 4;
constexpr std::uint8_t SECTION_MEMORY = 5;

struct FuncType {
  std::vector<std::uint8_t> params;
  std::vector<std::uint8_t> results;
};

// A cursor over a view it does not own. Reads check the remaining length first and return false on
// failure, so calls can be chained with ||. Positions count from the start of the view: a Reader
// opened on a payload reports offsets within that section.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ >= bytes_.size(); }
  std::size_t pos() const { return pos_; }
  // Cannot wrap below zero, because pos_ is only moved after a check against the end.
  std::size_t left() const { return bytes_.size() - pos_; }

  bool byte(std::uint8_t& out) {
    if (at_end()) return fail("unexpected end");
    out = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }

  // Decodes an unsigned LEB128 integer: seven bits per byte, lowest group first, with the high bit
  // set while more bytes follow. The bytes 0x80 0x02 give 0 + (2 << 7) = 256.
  bool leb(std::uint64_t& out, unsigned max_bits) {
    out = 0;
    unsigned shift = 0;
    for (;;) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      // With max_bits 32 the shifts 0, 7, 14, 21 and 28 pass and a sixth byte at shift 35 is
      // refused. This also keeps the shift below 64, where it would be undefined.
      if (shift >= max_bits) return fail("integer too long");
      std::uint64_t part = b & 0x7f;
      // The last byte may only fill the bits that are left. For 32 bits at shift 28 these are
      // four, so a part above 0x0f is an error instead of being cut off.
      if (shift > 0 && max_bits - shift < 7 && (part >> (max_bits - shift)) != 0)
        return fail("integer too large");
      out |= part << shift;
      if ((b & 0x80) == 0) return true;
      shift += 7;
    }
  }

  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!leb(v, 32)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool name(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n)) return false;
    // Compares with what is left instead of adding n to pos_, so a huge length cannot overflow the
    // sum.
    if (n > left()) return fail("name runs past the end");
    out.assign(bytes_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  bool skip(std::size_t n) {
    if (n > left()) return fail("section runs past the end");
    pos_ += n;
    return true;
  }

  bool fail(std::string message) {
    // Keeps the first message, so a later failure cannot hide the original cause.
    if (error_.empty()) error_ = fmt::format("{} at byte {}", message, pos_);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Reads one limits entry: a flags byte, the minimum, and a maximum only if bit 0x01 is set. Flags
// 0x05, for example, mean a 64-bit minimum followed by a 64-bit maximum.
bool read_limits(Reader& r, MemoryLimits& out) {
  std::uint8_t flags = 0;
  if (!r.byte(flags)) return false;
  // An unknown bit may change the fields that follow, and the reader would lose its place.
  if (flags > 0x07) return r.fail("unknown limits flags");
  out.shared = (flags & 0x02) != 0;
  out.memory64 = (flags & 0x04) != 0;
  unsigned bits = out.memory64 ? 64 : 32;
  if (!r.leb(out.min_pages, bits)) return false;
  // Without the bit max_pages stays empty, which is different from a declared maximum of 0.
  if (flags & 0x01) {
    std::uint64_t max = 0;
    if (!r.leb(max, bits)) return false;
    out.max_pages = max;
  }
  return true;
}

bool read_value_types(Reader& r, std::vector<std::uint8_t>& out) {
  std::uint32_t n = 0;
  if (!r.u32(n)) return false;
  // A type takes at least one byte, so a count above the bytes left must be wrong. Checking before
  // the resize keeps a few input bytes from asking for gigabytes.
  if (n > r.left()) return r.fail("type list runs past the end");
  out.resize(n);
  for (auto& t : out) {
    if (!r.byte(t)) return false;
    // Value types of one byte only (numbers, vectors, funcref, externref).
    if (t != 0x7f && t != 0x7e && t != 0x7d && t != 0x7c && t != 0x7b && t != 0x70 && t != 0x6f)
      return r.fail("unknown value type");
  }
  return true;
}

bool read_types(Reader& r, std::vector<FuncType>& types) {
  std::uint32_t n = 0;
  if (!r.u32(n)) return false;
  if (n > r.left()) return r.fail("type count runs past the end");
  types.resize(n);
  for (auto& t : types) {
    std::uint8_t form = 0;
    if (!r.byte(form)) return false;
    // Other forms have a different layout, so the list cannot be followed past them.
    if (form != 0x60) return r.fail("type is not a function type");
    if (!read_value_types(r, t.params) || !read_value_types(r, t.results)) return false;
  }
  return true;
}

// Needs `types` filled from the type section. The signature is copied into each function import,
// so ModuleInfo does not depend on the type list afterwards.
bool read_imports(Reader& r, const std::vector<FuncType>& types, ModuleInfo& info) {
  std::uint32_t n = 0;
  if (!r.u32(n)) return false;
  if (n > r.left()) return r.fail("import count runs past the end");
  for (std::uint32_t i = 0; i < n; ++i) {
    ModuleImport imp;
    std::uint8_t kind = 0;
    if (!r.name(imp.module) || !r.name(imp.name) || !r.byte(kind)) return false;
    switch (kind) {
      case 0x00: {
        std::uint32_t index = 0;
        if (!r.u32(index)) return false;
        // If no type section came before, the list is empty and any function import fails here.
        if (index >= types.size()) return r.fail("import names an unknown type");
        imp.kind = ImportKind::function;
        imp.params = types[index].params;
        imp.results = types[index].results;
        break;
      }
      case 0x01: {
        std::uint8_t ref = 0;
        MemoryLimits limits;
        // The values are dropped; they are read only to reach the next import.
        if (!r.byte(ref) || !read_limits(r, limits)) return false;
        imp.kind = ImportKind::table;
        break;
      }
      case 0x02: {
        MemoryLimits limits;
        if (!read_limits(r, limits)) return false;
        imp.kind = ImportKind::memory;
        break;
      }
      case 0x03: {
        std::uint8_t type = 0, mut = 0;
        if (!r.byte(type) || !r.byte(mut)) return false;
        imp.kind = ImportKind::global;
        break;
      }
      case 0x04: {
        std::uint8_t attribute = 0;
        std::uint32_t index = 0;
        if (!r.byte(attribute) || !r.u32(index)) return false;
        imp.kind = ImportKind::tag;
        break;
      }
      default:
        // The length of an unknown kind's description is not known, so it cannot be skipped.
        return r.fail("unknown import kind");
    }
    info.imports.push_back(std::move(imp));
  }
  return true;
}

// Only the count is kept, but each entry is still parsed so that the caller's check for trailing
// bytes works.
bool read_tables(Reader& r, ModuleInfo& info) {
  std::uint32_t n = 0;
  if (!r.u32(n)) return false;
  if (n > r.left()) return r.fail("table count runs past the end");
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t ref = 0;
    MemoryLimits limits;
    if (!r.byte(ref) || !read_limits(r, limits)) return false;
  }
  info.tables = n;
  return true;
}

bool read_memories(Reader& r, ModuleInfo& info) {
  std::uint32_t n = 0;
  if (!r.u32(n)) return false;
  if (n > r.left()) return r.fail("memory count runs past the end");
  for (std::uint32_t i = 0; i < n; ++i) {
    MemoryLimits limits;
    if (!read_limits(r, limits)) return false;
    info.memories.push_back(limits);
  }
  return true;
}

// Writes the shortest LEB128 form: 300 becomes 0xAC 0x02. The loop runs at least once, so 0 is
// written as one zero byte.
void write_leb(std::string& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

// Walks the sections; `on_section` sees each one's id and payload range.
template <class F>
td::Result<void, std::string> walk_sections(std::string_view bytes, F&& on_section) {
  // The explicit lengths here and below are needed because the literals contain NUL bytes, at
  // which a plain conversion would stop.
  if (bytes.size() < 8 || bytes.substr(0, 4) != std::string_view("\0asm", 4))
    return std::unexpected(std::string("not a WebAssembly binary (no magic number)"));
  if (bytes.substr(4, 4) != std::string_view("\x01\0\0\0", 4))
    return std::unexpected(std::string("unsupported WebAssembly binary version"));
  Reader r(bytes);
  r.skip(8);
  while (!r.at_end()) {
    std::size_t start = r.pos();
    std::uint8_t id = 0;
    std::uint32_t size = 0;
    if (!r.byte(id) || !r.u32(size)) return std::unexpected(r.error());
    std::size_t payload = r.pos();
    // Moves past the payload before the callback runs, so the callback's range is known to lie
    // inside the binary and the walk does not depend on how much of it is read.
    if (!r.skip(size)) return std::unexpected(r.error());
    if (auto done = on_section(id, start, payload, size); !done) return done;
  }
  return {};
}

}  // namespace

td::Result<ModuleInfo, std::string> read_module_info(std::string_view bytes) {
  ModuleInfo info;
  std::vector<FuncType> types;
  auto walked = walk_sections(
      bytes, [&](std::uint8_t id, std::size_t, std::size_t payload,
                 std::uint32_t size) -> td::Result<void, std::string> {
        if (id != SECTION_TYPE && id != SECTION_IMPORT && id != SECTION_TABLE &&
            id != SECTION_MEMORY)
          return {};
        Reader r(bytes.substr(payload, size));
        bool ok = id == SECTION_TYPE     ? read_types(r, types)
                  : id == SECTION_IMPORT ? read_imports(r, types, info)
                  : id == SECTION_TABLE  ? read_tables(r, info)
                                         : read_memories(r, info);
        if (!ok) return std::unexpected(r.error());
        // Bytes left over mean that the section's size and its entry count disagree.
        if (!r.at_end()) return std::unexpected(std::string("section has trailing bytes"));
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return info;
}

td::Result<std::string, std::string> limit_module_memory(std::string_view bytes,
                                                         std::uint64_t max_pages) {
  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, 8));
  auto walked = walk_sections(
      bytes, [&](std::uint8_t id, std::size_t start, std::size_t payload,
                 std::uint32_t size) -> td::Result<void, std::string> {
        if (id != SECTION_MEMORY) {
          // The range begins at the id byte, so the section's original size encoding is kept too.
          out.append(bytes.substr(start, payload + size - start));
          return {};
        }
        Reader r(bytes.substr(payload, size));
        ModuleInfo info;
        if (!read_memories(r, info)) return std::unexpected(r.error());
        if (!r.at_end()) return std::unexpected(std::string("section has trailing bytes"));
        std::string section;
        write_leb(section, info.memories.size());
        for (const auto& m : info.memories) {
          // With a limit of 100, a declared 500 becomes 100, a declared 40 stays 40, and no
          // maximum becomes 100. A minimum of 150 then raises the result to 150.
          std::uint64_t max = std::min(m.max_pages.value_or(max_pages), max_pages);
          // The initial size stays valid; a run refuses a memory whose
          // initial size is over the limit.
          max = std::max(max, m.min_pages);
          // Bit 0x01 is set for each memory, since a maximum is now written even where there was
          // none.
          std::uint8_t flags = 0x01 | (m.shared ? 0x02 : 0) | (m.memory64 ? 0x04 : 0);
          section.push_back(static_cast<char>(flags));
          write_leb(section, m.min_pages);
          write_leb(section, max);
        }
        out.push_back(static_cast<char>(SECTION_MEMORY));
        // The size precedes the contents, so the payload is built apart first.
        write_leb(out, section.size());
        out += section;
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

td::Result<std::string, std::string> import_defined_memory(std::string_view bytes,
                                                           std::string_view module,
                                                           std::string_view name) {
  auto info = read_module_info(bytes);
  if (!info) return std::unexpected(info.error());
  // With one defined memory and no imported one, its index is 0 both before and after the move.
  if (info->memories.size() != 1)
    return std::unexpected(std::string("the module does not define exactly one memory"));
  for (const auto& imp : info->imports)
    if (imp.kind == ImportKind::memory)
      return std::unexpected(std::string("the module already imports a memory"));
  const MemoryLimits& m = info->memories.front();

  // The new import entry: both names with their lengths, the kind, then the limits as declared. An
  // absent maximum stays absent.
  std::string entry;
  write_leb(entry, module.size());
  entry += module;
  write_leb(entry, name.size());
  entry += name;
  entry.push_back(static_cast<char>(0x02));
  std::uint8_t flags = (m.max_pages ? 0x01 : 0) | (m.shared ? 0x02 : 0) | (m.memory64 ? 0x04 : 0);
  entry.push_back(static_cast<char>(flags));
  write_leb(entry, m.min_pages);
  if (m.max_pages) write_leb(entry, *m.max_pages);

  auto put_section = [](std::string& out, std::uint8_t id, std::string_view payload) {
    out.push_back(static_cast<char>(id));
    write_leb(out, payload.size());
    out += payload;
  };
  std::string out;
  out.reserve(bytes.size() + entry.size() + 16);
  out.append(bytes.substr(0, 8));
  bool imported = false;
  auto walked = walk_sections(
      bytes, [&](std::uint8_t id, std::size_t start, std::size_t payload,
                 std::uint32_t size) -> td::Result<void, std::string> {
        // Without an import section, one is made before the first section
        // that must follow it.
        if (!imported && id != 0 && id != SECTION_TYPE && id != SECTION_IMPORT) {
          // Sections type, function, memory come out as type, import, function. Custom sections,
          // id 0, may stand anywhere and do not trigger this.
          std::string section;
          write_leb(section, 1);
          section += entry;
          put_section(out, SECTION_IMPORT, section);
          imported = true;
        }
        // An import section after the sections that must follow it, or a
        // second one, would get the memory import a second time.
        if (id == SECTION_IMPORT && imported)
          return std::unexpected(std::string("the module's import section is out of order"));
        // The definition is left out; by now the import that replaces it has been written, by the
        // block above or from the module's own import section.
        if (id == SECTION_MEMORY) return {};
        if (id != SECTION_IMPORT) {
          out.append(bytes.substr(start, payload + size - start));
          return {};
        }
        Reader r(bytes.substr(payload, size));
        std::uint32_t count = 0;
        if (!r.u32(count)) return std::unexpected(r.error());
        std::string section;
        // Only the count is decoded; the old entries are copied as they are. Going from 127 to 128
        // makes the count a byte longer, so the section size is computed anew as well.
        write_leb(section, static_cast<std::uint64_t>(count) + 1);
        section.append(bytes.substr(payload + r.pos(), size - r.pos()));
        section += entry;
        put_section(out, SECTION_IMPORT, section);
        imported = true;
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

}  // namespace td::wasm
