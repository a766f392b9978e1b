#pragma once
// What a stored catalog bundle's contents say of its WebAssembly modules:
// their list holds plain names or module records, and the bundle listing
// shows the names.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace td::api {

// A string is the name as it stands; an object's string `name` member is
// the name; anything else names no module.
std::optional<std::string> read_wasm_module_name(const boost::json::value& entry);

// The names of the contents' `wasm_modules` list (or, without that member,
// its `wasm` list, or the member names of a `wasm` object), in order,
// leaving out entries that name none.
std::vector<std::string> bundle_wasm_module_names(const boost::json::value& contents);

}  // namespace td::api
